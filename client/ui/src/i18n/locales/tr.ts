import type { OwnTexts } from "./en";

export const tr: OwnTexts = {
  general: {
    auto: "Otomatik",
  },
  home: {
    connect: "Bağlan",
    disconnect: "Bağlantıyı kes",
    working: "İşleniyor…",
  },
  settings: {
    title: "Ayarlar",
    description: "Kivo VPN'in kullanacağı dili seçin.",
    language: "Dil",
    auto: "Otomatik (Windows dili)",
    autoDescription: "Windows'ta seçili dili kullanır.",
    resolvedLanguage: "Geçerli dil: {language}",
  },
  status: {
    connected: "Bağlandı",
  },
  error: {
    adminRequired: "“Full tunnel” modunu başlatmak için Kivo VPN'i yönetici olarak çalıştırın.",
  },
  log: {
    connected: "Bağlandı",
  },
  subscription: {
    currentPlan: "Mevcut plan",
    expiresAt: "{date} tarihine kadar geçerli",
    expired: "Aboneliğin süresi doldu",
    inactive: "Etkin abonelik yok",
    plan: {
      trial: "Deneme",
      premium: "Premium",
    },
  },
};
