import { useEffect, useRef, useState } from "react";
import { asText, invoke, isRecord, useEvent } from "./bridge.js";
import { playBase64Audio } from "./audio.js";

// Single code points, no emoji presentation selector.
export const LOG_ICONS = {
  status: "\u25CC",
  transcript: "\u{1F5E3}",
  action: "\u26A1",
  copilot: "\u{1F916}",
  error: "\u26A0",
};
const OTHER_ICON = "\u00B7";
const LOG_LIMIT = 100;

function iconOf(kind) {
  return Object.hasOwn(LOG_ICONS, kind) ? LOG_ICONS[kind] : OTHER_ICON;
}

export function ActivityLog({ entries }) {
  const box = useRef(null);
  useEffect(() => {
    const el = box.current;
    if (el) el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [entries]);
  return (
    <div className="log-section" ref={box}>
      {entries.length === 0 ? (
        <div style={{ color: "var(--muted)", fontSize: 12, textAlign: "center", marginTop: 16 }}>
          Aucune activité pour l'instant.
        </div>
      ) : (
        entries.map((entry) => (
          <div className="log-entry" key={entry.id}>
            <span className="log-icon">{iconOf(entry.kind)}</span>
            {/* Only the known kinds become a class: any other text keeps the plain look. */}
            <span className={Object.hasOwn(LOG_ICONS, entry.kind) ? `log-text ${entry.kind}` : "log-text"}>
              {entry.text}
            </span>
          </div>
        ))
      )}
    </div>
  );
}

export default function CopilotTab() {
  const [isListening, setIsListening] = useState(false);
  const [gameRunning, setGameRunning] = useState(false);
  const [logEntries, setLogEntries] = useState([]);
  // What the sc_status handler reads: the flag as last set, not as last drawn.
  const listening = useRef(false);
  const nextId = useRef(1);
  const audio = useRef(null);

  function setListening(value) {
    listening.current = value;
    setIsListening(value);
  }

  function addEntry(kind, text, limited) {
    const entry = { kind, text, id: nextId.current++ };
    setLogEntries((list) => (limited ? [...list.slice(-(LOG_LIMIT - 1)), entry] : [...list, entry]));
  }

  useEffect(() => {
    let mounted = true;
    invoke("is_listening").then(
      (on) => mounted && typeof on === "boolean" && setListening(on),
      () => {},
    );
    invoke("sc_running").then(
      (running) => mounted && typeof running === "boolean" && setGameRunning(running),
      () => {},
    );
    return () => {
      mounted = false;
      audio.current?.close().catch(() => {});
      audio.current = null;
    };
  }, []);

  useEvent("oxel_log", (payload) => {
    if (!isRecord(payload)) return;
    addEntry(typeof payload.kind === "string" ? payload.kind : "", asText(payload.text), true);
  });

  useEvent("oxel_audio", (base64) => {
    if (typeof base64 !== "string") return;
    try {
      audio.current ??= new AudioContext();
    } catch {
      return;
    }
    playBase64Audio(audio.current, base64);
  });

  useEvent("oxel_speak", (text) => {
    if (typeof text !== "string") return;
    invoke("speak", { text }).catch((e) => console.warn("speak:", e));
  });

  // Listening follows the game, but only on a change that is reported while
  // this tab is shown.
  useEvent("sc_status", (running) => {
    if (typeof running !== "boolean") return;
    setGameRunning(running);
    if (running && !listening.current) {
      invoke("start_listening").then(
        () => setListening(true),
        (e) => console.warn("start_listening:", e),
      );
    } else if (!running && listening.current) {
      invoke("stop_listening").then(
        () => setListening(false),
        (e) => console.warn("stop_listening:", e),
      );
    }
  });

  function toggleListening() {
    const [command, after] = isListening ? ["stop_listening", false] : ["start_listening", true];
    invoke(command).then(
      () => setListening(after),
      (e) => addEntry("error", asText(e), false),
    );
  }

  return (
    <div className="dash-wrap">
      <div
        style={{
          display: "flex",
          alignItems: "center",
          gap: 6,
          padding: "8px 20px",
          fontSize: 12,
          color: gameRunning ? "var(--green)" : "var(--muted)",
          borderBottom: "1px solid var(--border)",
          flexShrink: 0,
        }}
      >
        <span
          style={{
            width: 7,
            height: 7,
            borderRadius: "50%",
            background: gameRunning ? "var(--green)" : "#475569",
          }}
        />
        {gameRunning ? "Star Citizen détecté" : "Star Citizen non détecté"}
      </div>
      <div className="listen-section">
        <button
          className={isListening ? "listen-btn active" : "listen-btn"}
          title={isListening ? "Arrêter l'écoute" : "Démarrer l'écoute"}
          onClick={toggleListening}
        >
          {isListening ? "\u23F9" : "\u{1F399}"}
        </button>
        <div className={isListening ? "listen-label active" : "listen-label"}>
          {isListening ? "En écoute..." : "Cliquer pour écouter"}
        </div>
        {!gameRunning && !isListening && (
          <div style={{ fontSize: 11, color: "#f59e0b", marginTop: 6 }}>
            {"\u26A0 Lance Star Citizen pour activer l'écoute automatique"}
          </div>
        )}
      </div>
      <ActivityLog entries={logEntries} />
    </div>
  );
}
