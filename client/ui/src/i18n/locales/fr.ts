import type { OwnTexts } from "./en";

export const fr: OwnTexts = {
  general: {
    auto: "Automatique",
  },
  home: {
    connect: "Se connecter",
    disconnect: "Se déconnecter",
    working: "En cours…",
  },
  settings: {
    title: "Paramètres",
    description: "Choisissez la langue de Kivo VPN.",
    language: "Langue",
    auto: "Automatique (langue de Windows)",
    autoDescription: "Utilise la langue sélectionnée dans Windows.",
    resolvedLanguage: "Langue actuelle : {language}",
  },
  status: {
    connected: "Connecté",
  },
  error: {
    adminRequired: "Exécutez Kivo VPN en tant qu’administrateur pour lancer le mode « Full tunnel ».",
  },
  log: {
    connected: "Connecté",
  },
  subscription: {
    currentPlan: "Offre actuelle",
    expiresAt: "Valable jusqu’au {date}",
    expired: "Abonnement expiré",
    inactive: "Aucun abonnement actif",
    plan: {
      trial: "Essai",
      premium: "Premium",
    },
  },
};
