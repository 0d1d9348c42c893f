import { useRef, useState } from "react";
import { asText, invoke } from "./bridge.js";

export const TRADING_CHIPS = ["Prix du Quantainium", "Prix du Titanium", "Meilleure route", "Prix de l'or"];

function rejectionText(e) {
  const text = asText(e !== null && typeof e === "object" && "message" in e ? e.message : e);
  return text || "Erreur";
}

function TradingResult({ busy, error, answer }) {
  if (busy) {
    return (
      <div className="trading-result" style={{ display: "flex", alignItems: "center", gap: 10 }}>
        <span style={{ display: "inline-block", animation: "spin 1s linear infinite" }}>{"\u27F3"}</span>
        <span style={{ color: "var(--muted)" }}>Interrogation de l'IA en cours…</span>
      </div>
    );
  }
  if (error !== null) return <div className="error-box">{error}</div>;
  if (answer !== null) return <div className="trading-result has-data">{answer}</div>;
  return (
    <div className="trading-result" style={{ color: "var(--muted)", fontSize: 12 }}>
      Pose une question ou clique sur un chip pour commencer.
    </div>
  );
}

export default function TradingTab() {
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  // A second send in the same moment sees the first one at once.
  const sending = useRef(false);

  async function sendTradingQuery(text) {
    if (!text.trim() || sending.current) return;
    sending.current = true;
    setBusy(true);
    setError(null);
    setAnswer(null);
    try {
      setAnswer(asText(await invoke("trading_query", { text })));
    } catch (e) {
      setError(rejectionText(e));
    }
    sending.current = false;
    setBusy(false);
  }

  return (
    <div className="trading-wrap">
      <div>
        <div className="trading-title">Hub de Trading</div>
        <div className="trading-sub">Interroge l'IA pour les prix et routes commerciales</div>
      </div>
      <div className="trading-chips">
        {TRADING_CHIPS.map((chip) => (
          <button
            key={chip}
            className="trading-chip"
            disabled={busy}
            onClick={() => {
              setQuestion(chip);
              sendTradingQuery(chip);
            }}
          >
            {chip}
          </button>
        ))}
      </div>
      <form
        className="trading-input-row"
        onSubmit={(e) => {
          e.preventDefault();
          sendTradingQuery(question);
        }}
      >
        <input
          className="trading-input"
          type="text"
          placeholder="Ex: Où vendre le Laranite le plus cher ?"
          disabled={busy}
          value={question}
          onChange={(e) => setQuestion(e.target.value)}
        />
        <button
          type="submit"
          className="btn btn-primary"
          style={{ width: "auto", padding: "10px 18px", flexShrink: 0 }}
          disabled={busy || !question.trim()}
        >
          {busy ? "\u2026" : "Envoyer"}
        </button>
      </form>
      <TradingResult busy={busy} error={error} answer={answer} />
    </div>
  );
}
