import { forwardRef, useCallback, useEffect, useRef, useState } from "react";
import { asText, errorText, invoke, isRecord } from "./bridge.js";
import { DEFAULT_AI_NAME } from "./names.js";
import DiagnosticPanel from "./DiagnosticPanel.jsx";
import { SettingsRow, SettingsSection } from "./SettingsLayout.jsx";

const NAME_MAX = 32;
const CONFIRM_MS = 2000;

// A confirmation flag raised for two seconds; each raise clears it with a
// timer of its own.
function useConfirmation() {
  const [on, setOn] = useState(false);
  const timers = useRef([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const raise = useCallback(() => {
    setOn(true);
    timers.current.push(setTimeout(() => setOn(false), CONFIRM_MS));
  }, []);
  return [on, raise, setOn];
}

// One name field with its save: the stored name comes back into the field.
function NameRow({ label, hint, placeholder, command, value, onChange, onSaved }) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const [saved, confirm, setSaved] = useConfirmation();

  async function save() {
    setSaving(true);
    setError("");
    setSaved(false);
    try {
      const stored = asText(await invoke(command, { name: value.trim() }));
      onChange(stored);
      onSaved(stored);
      confirm();
    } catch (e) {
      setError(errorText(e, "Erreur"));
    }
    setSaving(false);
  }

  return (
    <SettingsRow label={label} hint={hint}>
      <div className="settings-input-row">
        <input
          className="settings-input"
          type="text"
          maxLength={NAME_MAX}
          placeholder={placeholder}
          value={value}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !saving) save();
          }}
        />
        <button className={saved ? "settings-save-btn ok" : "settings-save-btn"} disabled={saving} onClick={save}>
          {saved ? "\u2713" : saving ? "\u2026" : "Sauv."}
        </button>
      </div>
      {error && <div className="settings-err">{error}</div>}
    </SettingsRow>
  );
}

// A range input that saves when the mouse button is released or a touch
// ends on it; moving it only changes the shown value.
const Slider = forwardRef(function Slider({ min, max, step, value, onChange, onRelease }, ref) {
  // How far along the track the value is, for the stylesheet's filled part.
  const along = Math.min(1, Math.max(0, (value - min) / (max - min)));
  return (
    <input
      ref={ref}
      className="settings-slider"
      style={{ "--along": along }}
      type="range"
      min={min}
      max={max}
      step={step}
      value={value}
      onChange={(e) => onChange(Number(e.target.value))}
      onMouseUp={onRelease}
      onTouchEnd={onRelease}
    />
  );
});

function textOr(value, fallback) {
  return typeof value === "string" ? value : fallback;
}

function finite(value) {
  return typeof value === "number" && Number.isFinite(value);
}

// Halves upwards; the six decimals absorb what a 32-bit float adds (0.015 is 0.01499999...).
function percentOf(threshold) {
  return Math.round(Number((threshold * 100).toFixed(6)));
}

export default function SettingsTab({ auth, onLogout, onAuthUpdate }) {
  const [callsign, setCallsign] = useState(textOr(auth?.pilot_name, ""));
  const [aiName, setAiName] = useState(textOr(auth?.ai_name, DEFAULT_AI_NAME));
  const [threshold, setThreshold] = useState(0.02);
  const [silence, setSilence] = useState(1.2);
  const [audioSaved, confirmAudio] = useConfirmation();
  const [devices, setDevices] = useState([]);
  const [device, setDevice] = useState("");
  const [defaultInput, setDefaultInput] = useState("");
  const [defaultOutput, setDefaultOutput] = useState("");
  const [version, setVersion] = useState("");
  const thresholdSlider = useRef(null);
  const silenceSlider = useRef(null);

  useEffect(() => {
    invoke("get_config").then(
      (config) => {
        if (finite(config?.vad_threshold)) setThreshold(config.vad_threshold);
        if (finite(config?.silence_secs)) setSilence(config.silence_secs);
      },
      () => {},
    );
    invoke("get_audio_devices").then(
      (list) => {
        if (!isRecord(list)) return;
        if (Array.isArray(list.devices)) setDevices(list.devices.filter((d) => typeof d === "string"));
        setDevice(textOr(list.current, ""));
        setDefaultInput(textOr(list.default, ""));
        setDefaultOutput(textOr(list.output_default, ""));
      },
      () => {},
    );
    invoke("app_version").then(
      (v) => (typeof v === "string" || typeof v === "number") && setVersion(String(v)),
      () => {},
    );
  }, []);

  // Both values as the sliders show them now, the moved one and the other.
  function saveAudioSettings() {
    const config = {
      vad_threshold: Number(thresholdSlider.current?.value ?? threshold),
      silence_secs: Number(silenceSlider.current?.value ?? silence),
    };
    invoke("set_config", { config }).then(confirmAudio, () => {});
  }

  // The confirmation shows also when the choice could not be applied.
  async function selectInputDevice(event) {
    const name = event.target.value;
    setDevice(name);
    try {
      await invoke("set_audio_device", { name });
    } catch {
      // Nothing is shown of it.
    }
    confirmAudio();
  }

  return (
    <div className="settings-wrap">
      <div className="settings-header">
        <h2>Paramètres</h2>
      </div>
      <div className="settings-body">
        <SettingsSection title="Identité">
          <NameRow
            label="Callsign du pilote"
            hint="Nom utilisé par l'IA pour vous appeler"
            placeholder="Ex : Viper, Ghost…"
            command="set_pilot_name"
            value={callsign}
            onChange={setCallsign}
            onSaved={(name) => onAuthUpdate({ pilot_name: name })}
          />
          <NameRow
            label="Nom de l'IA"
            hint="Nom auquel votre IA répond"
            placeholder={DEFAULT_AI_NAME}
            command="set_ai_name"
            value={aiName}
            onChange={setAiName}
            onSaved={(name) => onAuthUpdate({ ai_name: name })}
          />
        </SettingsSection>
        <SettingsSection title="Audio">
          <SettingsRow
            label="Sensibilité du micro"
            hint={`Seuil de détection vocale — ${percentOf(threshold)}%`}
          >
            <Slider
              ref={thresholdSlider}
              min={0.005}
              max={0.06}
              step={0.005}
              value={threshold}
              onChange={setThreshold}
              onRelease={saveAudioSettings}
            />
          </SettingsRow>
          <SettingsRow label="Délai de silence" hint={`Attente avant fin de capture — ${silence.toFixed(1)}s`}>
            <Slider
              ref={silenceSlider}
              min={0.5}
              max={3}
              step={0.1}
              value={silence}
              onChange={setSilence}
              onRelease={saveAudioSettings}
            />
          </SettingsRow>
          <SettingsRow label="Micro" hint={device === "" ? `Défaut : ${defaultInput}` : ""}>
            <select className="settings-input" value={device} onChange={selectInputDevice}>
              <option value="">Périphérique par défaut ({defaultInput || "système"})</option>
              {devices.map((name, i) => (
                <option key={`${i}:${name}`} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </SettingsRow>
          <SettingsRow label="Sortie audio" hint="Périphérique de lecture utilisé par Windows">
            <span style={{ fontSize: 12, color: "var(--muted)" }}>{defaultOutput || "Sortie par défaut du système"}</span>
          </SettingsRow>
          {audioSaved && <div className="settings-ok-msg">✓ Paramètres audio sauvegardés</div>}
        </SettingsSection>
        <SettingsSection title="Compte">
          <SettingsRow label="Session">
            <button
              className="btn btn-danger"
              style={{ fontSize: 12, padding: "6px 14px", width: "auto" }}
              onClick={onLogout}
            >
              Déconnexion
            </button>
          </SettingsRow>
        </SettingsSection>
        <DiagnosticPanel token={textOr(auth?.api_token, "")} />
        {version && (
          <div style={{ textAlign: "center", fontSize: 11, color: "var(--muted)", marginTop: 20, overflowWrap: "anywhere" }}>
            OXEL v{version}
          </div>
        )}
      </div>
    </div>
  );
}
