import CopilotTab from "./CopilotTab.jsx";
import TradingTab from "./TradingTab.jsx";
import ShipsTab from "./ShipsTab.jsx";
import SettingsTab from "./SettingsTab.jsx";

// Single code points, no emoji presentation selector.
export const NAV_ITEMS = [
  { id: "copilot", icon: "\u{1F399}", label: "Copilote" },
  { id: "trading", icon: "\u{1F4CA}", label: "Trading" },
  { id: "ships", icon: "\u{1F680}", label: "Vaisseaux" },
  { id: "settings", icon: "\u2699", label: "Paramètres" },
];

const EMAIL_MAX = 22;

// Lengths in UTF-16 code units, as the string itself counts them.
export function shortEmail(email) {
  return email.length > EMAIL_MAX ? `${email.slice(0, EMAIL_MAX - 3)}\u2026` : email;
}

export function Sidebar({ tab, onTab, auth, onLogout }) {
  const email = typeof auth?.email === "string" ? auth.email : "";
  return (
    <div className="sidebar">
      <div className="sidebar-logo">
        OX<span>EL</span>
      </div>
      <nav className="sidebar-nav">
        {NAV_ITEMS.map((item) => (
          <button
            key={item.id}
            className={item.id === tab ? "sidebar-item active" : "sidebar-item"}
            onClick={() => onTab(item.id)}
          >
            <span>{item.icon}</span>
            <span>{item.label}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <span className="sidebar-email" title={email}>
          {shortEmail(email)}
        </span>
        <button
          className="btn btn-ghost"
          style={{ width: "auto", padding: "5px 10px", fontSize: 11 }}
          onClick={onLogout}
        >
          Déconnexion
        </button>
      </div>
    </div>
  );
}

// Only the active tab is mounted: a tab left loses its state and its listeners.
function ActiveTab({ tab, auth, onLogout, onAuthUpdate }) {
  switch (tab) {
    case "trading":
      return <TradingTab />;
    case "ships":
      return <ShipsTab />;
    case "settings":
      return <SettingsTab auth={auth} onLogout={onLogout} onAuthUpdate={onAuthUpdate} />;
    default:
      return <CopilotTab />;
  }
}

export default function Dashboard({ tab, onTab, auth, onLogout, onAuthUpdate }) {
  return (
    <div className="hub">
      <Sidebar tab={tab} onTab={onTab} auth={auth} onLogout={onLogout} />
      <div className="hub-content">
        <ActiveTab tab={tab} auth={auth} onLogout={onLogout} onAuthUpdate={onAuthUpdate} />
      </div>
    </div>
  );
}
