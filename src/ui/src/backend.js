// The backend address fixed when the page is built (the build's OXEL_SERVER_URL).
// The diagnostic records and the registration page always come from there,
// whatever address the native side is later given.
/* global __OXEL_SERVER_URL__ */
export const SERVER_URL = __OXEL_SERVER_URL__.replace(/\/+$/, "");

const site = new URL(SERVER_URL);
export const SITE_HOST = site.hostname;
export const REGISTER_URL = `${site.origin}/register.html`;
export const CLIENT_LOGS_URL = `${SERVER_URL}/client-logs`;
