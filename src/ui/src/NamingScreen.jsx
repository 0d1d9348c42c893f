import { useState } from "react";
import { errorText, invoke } from "./bridge.js";
import { DEFAULT_AI_NAME } from "./names.js";
import Logo from "./Logo.jsx";

const NAME_MAX = 32;

// One step's card: its field (focused when shown), the hint under it, the
// error and the step's buttons.
function NamingStep({ title, sub, placeholder, value, onChange, onEnter, hint, error, children }) {
  return (
    <div className="card">
      <h1>{title}</h1>
      <p className="sub">{sub}</p>
      <div className="naming-preview">
        <input
          className="naming-input"
          type="text"
          maxLength={NAME_MAX}
          placeholder={placeholder}
          autoFocus
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && onEnter?.()}
        />
      </div>
      <p className="naming-hint">{hint}</p>
      {error && <div className="error-box">{error}</div>}
      {children}
    </div>
  );
}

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
        <NamingStep
          key="ai"
          title="Votre IA de bord"
          sub="Donnez un nom à votre IA — elle répondra quand vous l'appellerez."
          placeholder="Nom de votre IA"
          value={aiName}
          onChange={setAiName}
          hint={
            <>
              Dites <strong>{aiName.trim() || DEFAULT_AI_NAME}</strong>, commande vocale pour activer l'écoute.
            </>
          }
          error={error}
        >
          <button className="btn btn-primary" disabled={busy} onClick={saveAiName}>
            {busy ? "Enregistrement…" : "Continuer"}
          </button>
        </NamingStep>
      ) : (
        <NamingStep
          key="pilot"
          title="Votre callsign"
          sub="Comment votre IA doit-elle vous appeler ?"
          placeholder="Ex : Viper, Ghost, Nomad…"
          value={callsign}
          onChange={setCallsign}
          onEnter={() => trimmedCallsign && !busy && savePilotName()}
          hint={
            trimmedCallsign ? (
              <>
                Votre IA vous appellera <strong>{trimmedCallsign}</strong>.
              </>
            ) : (
              'Laissez vide pour utiliser "Pilote" par défaut.'
            )
          }
          error={error}
        >
          <button className="btn btn-primary" disabled={busy} onClick={savePilotName}>
            {busy ? "Enregistrement…" : "Confirmer"}
          </button>
          <button className="btn" style={{ marginTop: 8, opacity: 0.6 }} disabled={busy} onClick={skipPilotName}>
            Passer
          </button>
        </NamingStep>
      )}
    </div>
  );
}
