// Answers of the scripted bridge that most tests start from.
export const PILOT = {
  email: "pilote@oxel.test",
  api_token: "standin-token",
  ai_name: "TIKA",
  pilot_name: "Viper",
};

// A logged-in, named pilot with the speech model: the page opens on the dashboard.
export function dashboardAnswers(extra = {}, auth = PILOT) {
  return {
    get_auth: { value: auth },
    model_ready: { value: true },
    is_listening: { value: false },
    sc_running: { value: false },
    start_listening: { value: null },
    stop_listening: { value: null },
    logout: { value: null },
    speak: { value: null },
    get_config: { value: { vad_threshold: 0.02, silence_secs: 1.2, language: "fr" } },
    get_audio_devices: { value: { devices: [], current: null, default: null, output_default: null } },
    app_version: { value: "0.3.31" },
    ...extra,
  };
}

// A tiny WAV file: 8 kHz, mono, 16-bit, `samples` samples of a square wave.
export function tinyWav(samples = 400) {
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(i % 20 < 10 ? 8000 : -8000, i * 2);
  const head = Buffer.alloc(44);
  head.write("RIFF", 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write("WAVE", 8);
  head.write("fmt ", 12);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20); // PCM
  head.writeUInt16LE(1, 22); // mono
  head.writeUInt32LE(8000, 24);
  head.writeUInt32LE(16000, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write("data", 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]).toString("base64");
}

// The first-run screens by their headings.
export const LOGIN = "Connexion";
export const NAMING_AI = "Votre IA de bord";
export const NAMING_PILOT = "Votre callsign";
export const MODEL = "Préparation de OXEL…";

export const heading = (page) => page.locator("h1, h2").first();

// The heading of the screen shown, or "dashboard"; "" while none is shown
// (the loading view), without waiting for one.
export async function screenOf(page) {
  if (await page.locator(".hub").count()) return "dashboard";
  const shown = (await heading(page).allTextContents())[0];
  return shown ?? "";
}
