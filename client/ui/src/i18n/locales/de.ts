import type { OwnTexts } from "./en";

export const de: OwnTexts = {
  general: {
    auto: "Automatisch",
  },
  home: {
    connect: "Verbinden",
    disconnect: "Trennen",
    working: "Wird ausgeführt…",
  },
  settings: {
    title: "Einstellungen",
    description: "Wählen Sie die Sprache von Kivo VPN.",
    language: "Sprache",
    auto: "Automatisch (Windows-Sprache)",
    autoDescription: "Verwendet die in Windows ausgewählte Sprache.",
    resolvedLanguage: "Aktuelle Sprache: {language}",
  },
  status: {
    connected: "Verbunden",
  },
  error: {
    adminRequired: "Starten Sie Kivo VPN als Administrator, um den Modus „Full tunnel“ zu starten.",
  },
  log: {
    connected: "Verbunden",
  },
  subscription: {
    currentPlan: "Aktueller Tarif",
    expiresAt: "Gültig bis {date}",
    expired: "Abonnement abgelaufen",
    inactive: "Kein aktives Abonnement",
    plan: {
      trial: "Testversion",
      premium: "Premium",
    },
  },
};
