import { useEffect, useRef, useState } from "react";
import { errorText, invoke, useEvent } from "./bridge.js";
import { REGISTER_URL, SITE_HOST } from "./backend.js";
import Logo from "./Logo.jsx";

function DiscordLogo() {
  return (
    <svg width="18" height="18" viewBox="0 0 127.14 96.36" aria-hidden="true">
      <path
        fill="currentColor"
        d="M107.7,8.07A105.15,105.15,0,0,0,81.47,0a72.06,72.06,0,0,0-3.36,6.83A97.68,97.68,0,0,0,49,6.83,72.37,72.37,0,0,0,45.64,0,105.89,105.89,0,0,0,19.39,8.09C2.79,32.65-1.71,56.6.54,80.21h0A105.73,105.73,0,0,0,32.71,96.36,77.7,77.7,0,0,0,39.6,85.25a68.42,68.42,0,0,1-10.85-5.18c.91-.66,1.8-1.34,2.66-2a75.57,75.57,0,0,0,64.32,0c.87.71,1.76,1.39,2.66,2a68.68,68.68,0,0,1-10.87,5.19,77,77,0,0,0,6.89,11.1A105.25,105.25,0,0,0,126.6,80.22h0C129.24,52.84,122.09,29.11,107.7,8.07ZM42.45,65.69C36.18,65.69,31,60,31,53s5-12.74,11.43-12.74S54,46,53.89,53,48.84,65.69,42.45,65.69Zm42.24,0C78.41,65.69,73.25,60,73.25,53s5-12.74,11.44-12.74S96.23,46,96.12,53,91.08,65.69,84.69,65.69Z"
      />
    </svg>
  );
}

function GoogleLogo() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="#4285F4"
        d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92c-.26 1.37-1.04 2.53-2.21 3.31v2.77h3.57c2.08-1.92 3.28-4.74 3.28-8.09z"
      />
      <path
        fill="#34A853"
        d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.57-2.77c-.98.66-2.23 1.06-3.71 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84C3.99 20.53 7.7 23 12 23z"
      />
      <path
        fill="#FBBC05"
        d="M5.84 14.09c-.22-.66-.35-1.36-.35-2.09s.13-1.43.35-2.09V7.07H2.18C1.43 8.55 1 10.22 1 12s.43 3.45 1.18 4.93l2.85-2.22.81-.62z"
      />
      <path
        fill="#EA4335"
        d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15C17.45 2.09 14.97 1 12 1 7.7 1 3.99 3.47 2.18 7.07l3.66 2.84c.87-2.6 3.3-4.53 6.16-4.53z"
      />
    </svg>
  );
}

export default function LoginScreen({ onLogin }) {
  // Focused once the form is drawn: a focus inside the first commit forces
  // the whole first layout before the form even enters the document.
  const emailField = useRef(null);
  useEffect(() => emailField.current?.focus(), []);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  // A browser login ends here, once the native side has stored its record.
  useEvent("oauth_complete", () => onLogin());

  // The browser's own form checks run before this (required fields, e-mail form).
  async function submitLogin(event) {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      await invoke("login", { email, password });
      onLogin();
    } catch (e) {
      setError(errorText(e, "Erreur de connexion"));
    }
    setBusy(false);
  }

  // The login completes with oauth_complete; a failure to start shows nothing.
  function startOAuth(provider) {
    invoke("start_oauth", { provider }).catch(() => {});
  }

  return (
    <div className="login-wrap">
      <Logo />
      <div className="card">
        <h1>Connexion</h1>
        <p className="sub">Utilise ton compte {SITE_HOST}</p>
        {error && <div className="error-box">{error}</div>}
        <form onSubmit={submitLogin}>
          <div className="field">
            <label htmlFor="login-email">Email</label>
            <input
              id="login-email"
              type="email"
              required
              ref={emailField}
              placeholder="pilote@exemple.fr"
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </div>
          <div className="field">
            <label htmlFor="login-password">Mot de passe</label>
            <input
              id="login-password"
              type="password"
              required
              placeholder={"\u2022".repeat(8)}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </div>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {busy ? "Connexion en cours..." : "Se connecter"}
          </button>
        </form>
        <div className="oauth-divider">ou</div>
        <div className="oauth-buttons">
          <button type="button" className="btn btn-oauth btn-discord" onClick={() => startOAuth("discord")}>
            <DiscordLogo />
            Discord
          </button>
          <button type="button" className="btn btn-oauth btn-google" onClick={() => startOAuth("google")}>
            <GoogleLogo />
            Google
          </button>
        </div>
        <p className="link">
          Pas encore de compte ?{" "}
          <a href={REGISTER_URL} target="_blank" rel="noreferrer">
            Créer un compte gratuit →
          </a>
        </p>
      </div>
    </div>
  );
}
