import { useCallback, useEffect, useState } from "react";
import { invoke, isRecord, useEvent } from "./bridge.js";
import Logo from "./Logo.jsx";
import LoginScreen from "./LoginScreen.jsx";
import NamingScreen from "./NamingScreen.jsx";
import ModelDownloadScreen from "./ModelDownloadScreen.jsx";
import Dashboard from "./Dashboard.jsx";
import UpdateBanner from "./UpdateBanner.jsx";

function hasAiName(auth) {
  return typeof auth?.ai_name === "string" && auth.ai_name !== "";
}

// checkAuth's road: the login record, then, for a named pilot, the model. Never
// rejects: a failure anywhere leads to the login screen.
export async function authPhase() {
  try {
    const answer = await invoke("get_auth");
    if (!isRecord(answer)) return { phase: "login", auth: null };
    // An empty callsign is one the pilot chose to skip; only a missing one asks again.
    if (!hasAiName(answer) || answer.pilot_name === null || answer.pilot_name === undefined) {
      return { phase: "naming", auth: answer };
    }
    return { phase: (await invoke("model_ready")) === true ? "dashboard" : "model", auth: answer };
  } catch {
    return { phase: "login", auth: null };
  }
}

// `start` is the first checkAuth, begun before the first render; `started` its
// outcome when it came before the first frame, which is then drawn at once.
export default function App({ start, started }) {
  const [phase, setPhase] = useState(started?.phase ?? "loading");
  const [tab, setTab] = useState("copilot");
  const [auth, setAuth] = useState(started?.auth ?? null);
  const [updateVersion, setUpdateVersion] = useState(null);
  const [updateProgress, setUpdateProgress] = useState(null);

  const apply = useCallback((outcome) => {
    if (outcome.auth) setAuth(outcome.auth);
    setPhase(outcome.phase);
  }, []);
  const checkAuth = useCallback(() => authPhase().then(apply), [apply]);

  useEffect(() => {
    document.title = "OXEL";
    if (!started) start.then(apply);
  }, [start, started, apply]);

  useEvent("update_available", (version) => {
    if (typeof version === "string" || typeof version === "number") setUpdateVersion(String(version));
  });
  useEvent("update_progress", (percent) => {
    if (typeof percent === "number" && Number.isFinite(percent)) setUpdateProgress(percent);
  });

  const handleNamed = useCallback(() => {
    // The names just saved, so that the settings tab shows them in this run.
    invoke("get_auth").then(
      (answer) => isRecord(answer) && setAuth(answer),
      () => {},
    );
    invoke("model_ready").then(
      (ready) => setPhase(ready === true ? "dashboard" : "model"),
      () => {},
    );
  }, []);

  const handleLogout = useCallback(async () => {
    try {
      await invoke("stop_listening");
    } catch {
      // Logging out goes on when listening cannot be stopped.
    }
    try {
      await invoke("logout");
    } catch {
      return;
    }
    setAuth(null);
    setTab("copilot");
    setPhase("login");
  }, []);

  const handleAuthUpdate = useCallback((fields) => {
    setAuth((current) => (current ? { ...current, ...fields } : current));
  }, []);

  const handleReady = useCallback(() => setPhase("dashboard"), []);

  const installUpdate = () => {
    setUpdateProgress(0);
    // On success the program restarts; a failure brings the offer back.
    invoke("install_update").catch(() => setUpdateProgress(null));
  };

  switch (phase) {
    case "login":
      return <LoginScreen onLogin={checkAuth} />;
    case "naming":
      return <NamingScreen aiAlreadyNamed={hasAiName(auth)} onNamed={handleNamed} />;
    case "model":
      return <ModelDownloadScreen onReady={handleReady} />;
    case "dashboard":
      return (
        <>
          {updateVersion !== null && (
            <UpdateBanner
              version={updateVersion}
              progress={updateProgress}
              onInstall={installUpdate}
              onDismiss={() => setUpdateVersion(null)}
            />
          )}
          <Dashboard
            tab={tab}
            onTab={setTab}
            auth={auth}
            onLogout={handleLogout}
            onAuthUpdate={handleAuthUpdate}
          />
        </>
      );
    default:
      return (
        <div className="loading">
          <Logo />
        </div>
      );
  }
}
