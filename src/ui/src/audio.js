// Plays one clip of the backend's speech (base64 of an audio file in any
// container the web view decodes) on `context`, at once, over whatever plays.
// Resolves true once the clip started; a clip that cannot be decoded or played
// resolves false and is dropped.
export async function playBase64Audio(context, base64) {
  let bytes;
  try {
    const binary = atob(base64);
    bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  } catch {
    return false;
  }
  // WebKitGTK never settles the decoding of an empty clip.
  if (bytes.length === 0) return false;
  try {
    // A context made without a user gesture may start suspended.
    if (context.state === "suspended") context.resume().catch(() => {});
    const buffer = await context.decodeAudioData(bytes.buffer);
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.start();
    return true;
  } catch {
    return false;
  }
}
