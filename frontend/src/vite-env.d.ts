/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_FLAG_HOST?: string;
}
