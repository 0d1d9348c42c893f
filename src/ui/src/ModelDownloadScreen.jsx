import { useCallback, useRef, useState } from "react";
import { errorText, invoke, useEvent } from "./bridge.js";
import Logo from "./Logo.jsx";

export default function ModelDownloadScreen({ onReady }) {
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState("");
  const readyRef = useRef(onReady);
  readyRef.current = onReady;

  const download = useCallback(() => {
    invoke("download_model").then(
      () => readyRef.current(),
      (e) => setError(errorText(e, "Téléchargement échoué")),
    );
  }, []);

  // [downloaded, total]; the download starts once the listener is in place,
  // once per showing of the screen.
  useEvent(
    "model_progress",
    (progress) => {
      if (!Array.isArray(progress)) return;
      const [done, total] = progress;
      if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return;
      setPercent(Math.round((done / total) * 100));
    },
    download,
  );

  function retryDownload() {
    setError("");
    setPercent(0);
    download();
  }

  return (
    <div className="model-wrap">
      <Logo style={{ marginBottom: 24 }} />
      <h2>Préparation de OXEL…</h2>
      <p>Mise à jour du moteur de reconnaissance vocale ({percent}%)</p>
      <p style={{ fontSize: "0.8rem", opacity: 0.6 }}>Modèle haute précision — 465 Mo</p>
      <div className="progress-bar">
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      {error && (
        <>
          <div className="error-box" style={{ maxWidth: 320, marginTop: 16 }}>
            {error}
          </div>
          <button className="btn btn-primary" style={{ maxWidth: 200, marginTop: 12 }} onClick={retryDownload}>
            Réessayer
          </button>
        </>
      )}
    </div>
  );
}
