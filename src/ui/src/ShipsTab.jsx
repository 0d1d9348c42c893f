const COMING = ["Analyse de loadout", "Comparaison de vaisseaux", "Recommandations de modules"];

export default function ShipsTab() {
  return (
    <div className="ships-wrap">
      <div style={{ fontSize: 40 }}>{"\u{1F680}"}</div>
      <h2>Vaisseaux &amp; Équipements</h2>
      <p style={{ fontSize: 13, color: "var(--muted)" }}>
        Bientôt disponible — Base de données complète des vaisseaux Star Citizen
      </p>
      <div className="ships-soon-card">
        <div style={{ fontSize: 13, fontWeight: 600, color: "var(--dim)" }}>Fonctionnalités à venir</div>
        <ul>
          {COMING.map((item) => (
            <li key={item}>{item}</li>
          ))}
        </ul>
      </div>
    </div>
  );
}
