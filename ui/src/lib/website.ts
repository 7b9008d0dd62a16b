// The product website link: opened only when the configured address is the
// bare https origin of the product host.

export const PRODUCT_HOST: string = (import.meta.env?.VITE_VELK_MAKER_DOMAIN as string | undefined) ?? "velk.example";
export const PRODUCT_WEBSITE = `https://${PRODUCT_HOST}/`;

export function websiteAllowed(address: string, host: string = PRODUCT_HOST): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== "https:") return false;
  if (url.hostname.toLowerCase() !== host.toLowerCase()) return false;
  if (url.port !== "" || url.username !== "" || url.password !== "") return false;
  if (url.pathname !== "/" && url.pathname !== "") return false;
  if (url.search !== "" || url.hash !== "") return false;
  // URL drops an empty "?" or "#"; the text itself must not carry them either.
  return !/[?#]/.test(address);
}
