import { useState } from "react";
import { errorText, invoke } from "./bridge.js";
import { DEFAULT_AI_NAME } from "./names.js";
import Logo from "./Logo.jsx";

const NAME_MAX = 32;

export default function NamingScreen({ aiAlreadyNamed, onNamed }) {
  const [step, setStep] = useState(aiAlreadyNamed ? "pilot" : "ai");
  const [aiName, setAiName] = useState(DEFAULT_AI_NAME);
  const [callsign, setCallsign] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  async function saveAiName() {
    const name = aiName.trim();
    if (!name) {
      setError("Nom vide");
      return;
    }
    setBusy(true);
    setError("");
    try {
      await invoke("set_ai_name", { name });
      setStep("pilot");
    } catch (e) {
      setError(errorText(e, "Erreur"));
    }
    setBusy(false);
  }

  async function savePilotName() {
    setBusy(true);
    setError("");
    try {
      await invoke("set_pilot_name", { name: callsign.trim() });
      onNamed(aiName);
    } catch (e) {
      setError(errorText(e, "Erreur"));
    }
    setBusy(false);
  }

  // The empty callsign is stored all the same, so naming is not asked again.
  async function skipPilotName() {
    try {
      await invoke("set_pilot_name", { name: "" });
    } catch {
      // Skipping goes on.
    }
    onNamed(aiName);
  }

  const trimmedCallsign = callsign.trim();
  // Keyed by step: the second step's field is a new element, so it takes the focus.
  return (
    <div className="login-wrap">
      <Logo />
      {step === "ai" ? (
        <div className="card" key="ai">
          <h1>Votre IA de bord</h1>
          <p className="sub">Donnez un nom à votre IA — elle répondra quand vous l'appellerez.</p>
          <div className="naming-preview">
            <input
              className="naming-input"
              type="text"
              maxLength={NAME_MAX}
              placeholder="Nom de votre IA"
              autoFocus
              value={aiName}
              onChange={(e) => setAiName(e.target.value)}
            />
          </div>
          <p className="naming-hint">
            Dites <strong>{aiName.trim() || DEFAULT_AI_NAME}</strong>, commande vocale pour activer l'écoute.
          </p>
          {error && <div className="error-box">{error}</div>}
          <button className="btn btn-primary" disabled={busy} onClick={saveAiName}>
            {busy ? "Enregistrement…" : "Continuer"}
          </button>
        </div>
      ) : (
        <div className="card" key="pilot">
          <h1>Votre callsign</h1>
          <p className="sub">Comment votre IA doit-elle vous appeler ?</p>
          <div className="naming-preview">
            <input
              className="naming-input"
              type="text"
              maxLength={NAME_MAX}
              placeholder="Ex : Viper, Ghost, Nomad…"
              autoFocus
              value={callsign}
              onChange={(e) => setCallsign(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && trimmedCallsign && !busy) savePilotName();
              }}
            />
          </div>
          <p className="naming-hint">
            {trimmedCallsign ? (
              <>
                Votre IA vous appellera <strong>{trimmedCallsign}</strong>.
              </>
            ) : (
              'Laissez vide pour utiliser "Pilote" par défaut.'
            )}
          </p>
          {error && <div className="error-box">{error}</div>}
          <button className="btn btn-primary" disabled={busy} onClick={savePilotName}>
            {busy ? "Enregistrement…" : "Confirmer"}
          </button>
          <button className="btn" style={{ marginTop: 8, opacity: 0.6 }} disabled={busy} onClick={skipPilotName}>
            Passer
          </button>
        </div>
      )}
    </div>
  );
}
