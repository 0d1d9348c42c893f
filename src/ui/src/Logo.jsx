export default function Logo({ style }) {
  return (
    <div className="logo" style={style}>
      OX<span>EL</span>
    </div>
  );
}
