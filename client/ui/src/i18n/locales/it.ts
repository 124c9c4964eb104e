import type { OwnTexts } from "./en";

export const it: OwnTexts = {
  general: {
    auto: "Automatico",
  },
  home: {
    connect: "Connetti",
    disconnect: "Disconnetti",
    working: "Operazione in corso…",
  },
  settings: {
    title: "Impostazioni",
    description: "Scegli la lingua di Kivo VPN.",
    language: "Lingua",
    auto: "Automatica (lingua di Windows)",
    autoDescription: "Usa la lingua selezionata in Windows.",
    resolvedLanguage: "Lingua attuale: {language}",
  },
  status: {
    connected: "Connesso",
  },
  error: {
    adminRequired: "Avvia Kivo VPN come amministratore per attivare la modalità “Full tunnel”.",
  },
  log: {
    connected: "Connesso",
  },
  subscription: {
    currentPlan: "Piano attuale",
    expiresAt: "Valido fino al {date}",
    expired: "Abbonamento scaduto",
    inactive: "Nessun abbonamento attivo",
    plan: {
      trial: "Prova",
      premium: "Premium",
    },
  },
};
