/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** "true" makes the split tunnel available; unset in this build. */
  readonly VITE_SPLIT_TUNNEL_AVAILABLE?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
