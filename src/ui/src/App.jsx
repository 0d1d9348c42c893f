import { useEffect, useState } from "react";
import { invoke } from "./bridge.js";

export default function App() {
  const [version, setVersion] = useState(null);

  useEffect(() => {
    document.title = "OXEL";
    let mounted = true;
    invoke("app_version").then(
      (answer) => {
        if (mounted && typeof answer === "string") setVersion(answer);
      },
      () => {},
    );
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <div className="loading">
      <div className="logo">
        OX<span>EL</span>
      </div>
      {version && <div className="version">v{version}</div>}
    </div>
  );
}
