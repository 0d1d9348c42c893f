export const DEFAULT_AI_NAME = "TIKA";
