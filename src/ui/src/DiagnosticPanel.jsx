import { useEffect, useState } from "react";
import { asText, isRecord } from "./bridge.js";
import { CLIENT_LOGS_URL } from "./backend.js";
import { SettingsSection } from "./SettingsLayout.jsx";

export const EVENT_COLORS = {
  transcript: "var(--text)",
  hallucination_filtered: "#f59e0b",
  too_short_filtered: "#f59e0b",
  duplicate_filtered: "#f59e0b",
  copilot_response: "#a78bfa",
  tool_call: "var(--accent)",
  api_error: "#fca5a5",
  audio_error: "#fca5a5",
  transcription_error: "#fca5a5",
  vad_empty: "var(--muted)",
  azure_tts: "var(--green)",
};
const RECORDS_SHOWN = 60;

function eventColor(event) {
  return Object.hasOwn(EVENT_COLORS, event) ? EVENT_COLORS[event] : "var(--dim)";
}

// HH:MM:SS of an ISO 8601 time stamp.
function timeOf(serverTs) {
  return typeof serverTs === "string" ? serverTs.slice(11, 19) : "";
}

function Record({ record }) {
  const r = isRecord(record) ? record : {};
  const event = asText(r.event);
  return (
    <div style={{ display: "flex", gap: 8 }}>
      <span style={{ color: "var(--muted)", flexShrink: 0 }}>{timeOf(r.server_ts)}</span>
      {/* An unknown, long event name wraps within half the row instead of pushing the row out. */}
      <span style={{ color: eventColor(event), flexShrink: 0, minWidth: 140, maxWidth: "50%", overflowWrap: "anywhere" }}>
        {event}
      </span>
      <span
        style={{
          color: "var(--dim)",
          whiteSpace: "nowrap",
          overflow: "hidden",
          textOverflow: "ellipsis",
          minWidth: 0,
        }}
      >
        {asText(r.text)}
      </span>
    </div>
  );
}

// The telemetry records the backend holds for the account, read by the page
// itself from the backend address fixed in it.
export default function DiagnosticPanel({ token }) {
  const [records, setRecords] = useState([]);
  const [loading, setLoading] = useState(false);
  const [shown, setShown] = useState(false);

  // Any failure leaves the records shown before.
  async function fetchClientLogs() {
    setLoading(true);
    try {
      const answer = await fetch(CLIENT_LOGS_URL, { headers: { Authorization: `Bearer ${token}` } });
      if (answer.ok) {
        const body = await answer.json();
        if (Array.isArray(body)) setRecords(body.slice(-RECORDS_SHOWN).reverse());
      }
    } catch {
      // Nothing is shown of it.
    }
    setLoading(false);
  }

  // Each showing reads afresh.
  useEffect(() => {
    if (shown) fetchClientLogs();
  }, [shown]);

  return (
    <SettingsSection title="Diagnostic">
      <button
        className="btn btn-ghost"
        style={{ fontSize: 12, padding: "6px 14px", width: "auto" }}
        onClick={() => setShown((s) => !s)}
      >
        {shown ? "Masquer les logs" : "Afficher les logs client"}
      </button>
      {shown && (
        <div style={{ marginTop: 12 }}>
          <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", marginBottom: 8 }}>
            <span style={{ fontSize: 11, color: "var(--muted)" }}>60 derniers événements</span>
            <button className="settings-save-btn" style={{ fontSize: 11 }} disabled={loading} onClick={fetchClientLogs}>
              {loading ? "\u2026" : "\u21BA Rafraîchir"}
            </button>
          </div>
          <div
            className="diag-list"
            style={{
              background: "var(--bg)",
              border: "1px solid var(--border)",
              borderRadius: 8,
              padding: "10px 12px",
              maxHeight: 240,
              overflowY: "auto",
              fontFamily: "var(--mono)",
              fontSize: 11,
              display: "flex",
              flexDirection: "column",
              gap: 4,
            }}
          >
            {records.length === 0
              ? !loading && <span style={{ color: "var(--muted)" }}>Aucun log — démarre l'écoute et parle.</span>
              : records.map((record, i) => <Record key={i} record={record} />)}
          </div>
        </div>
      )}
    </SettingsSection>
  );
}
