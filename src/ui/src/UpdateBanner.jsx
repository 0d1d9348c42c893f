// The offer of a new version, over the bottom of the dashboard; while the
// install runs it shows the percent instead of its buttons.
export default function UpdateBanner({ version, progress, onInstall, onDismiss }) {
  return (
    <div className="update-banner">
      {progress === null ? (
        <>
          <span>{`Mise à jour v${version} disponible`}</span>
          <button className="update-btn" onClick={onInstall}>
            Installer et redémarrer
          </button>
          <button className="update-dismiss" onClick={onDismiss}>
            {"\u2715"}
          </button>
        </>
      ) : (
        <span>{`Installation en cours\u2026 ${progress}%`}</span>
      )}
    </div>
  );
}
