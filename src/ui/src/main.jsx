import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App, { authPhase } from "./App.jsx";
import "./styles.css";

// The login record is asked for before React draws anything: when the bridge
// answers within a frame, the first screen drawn is the right one, not the
// loading view for one frame. Never later than a frame (or 50 ms, where a hidden
// view draws no frames).
const start = authPhase();
const frame = new Promise((resolve) => {
  requestAnimationFrame(() => resolve(null));
  setTimeout(() => resolve(null), 50);
});
Promise.race([start, frame]).then((started) =>
  createRoot(document.getElementById("root")).render(
    <StrictMode>
      <App start={start} started={started} />
    </StrictMode>,
  ),
);
