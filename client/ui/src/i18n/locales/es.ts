import type { OwnTexts } from "./en";

export const es: OwnTexts = {
  general: {
    auto: "Automático",
  },
  home: {
    connect: "Conectar",
    disconnect: "Desconectar",
    working: "Procesando…",
  },
  settings: {
    title: "Ajustes",
    description: "Elige el idioma de Kivo VPN.",
    language: "Idioma",
    auto: "Automático (idioma de Windows)",
    autoDescription: "Usa el idioma seleccionado en Windows.",
    resolvedLanguage: "Idioma actual: {language}",
  },
  status: {
    connected: "Conectado",
  },
  error: {
    adminRequired: "Ejecuta Kivo VPN como administrador para iniciar el modo «Full tunnel».",
  },
  log: {
    connected: "Conectado",
  },
  subscription: {
    currentPlan: "Plan actual",
    expiresAt: "Válido hasta el {date}",
    expired: "La suscripción ha caducado",
    inactive: "No hay ninguna suscripción activa",
    plan: {
      trial: "Prueba",
      premium: "Premium",
    },
  },
};
