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

export default function App() {
  const [phase, setPhase] = useState("loading");
  const [tab, setTab] = useState("copilot");
  const [auth, setAuth] = useState(null);
  const [updateVersion, setUpdateVersion] = useState(null);
  const [updateProgress, setUpdateProgress] = useState(null);

  const checkAuth = useCallback(async () => {
    try {
      const answer = await invoke("get_auth");
      if (!isRecord(answer)) {
        setPhase("login");
        return;
      }
      setAuth(answer);
      // An empty callsign is one the pilot chose to skip; only a missing one asks again.
      if (!hasAiName(answer) || answer.pilot_name === null || answer.pilot_name === undefined) {
        setPhase("naming");
        return;
      }
      setPhase((await invoke("model_ready")) === true ? "dashboard" : "model");
    } catch {
      setPhase("login");
    }
  }, []);

  useEffect(() => {
    document.title = "OXEL";
    checkAuth();
  }, [checkAuth]);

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
