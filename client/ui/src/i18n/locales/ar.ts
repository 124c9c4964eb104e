import type { OwnTexts } from "./en";

export const ar: OwnTexts = {
  general: {
    auto: "تلقائي",
  },
  home: {
    connect: "اتصال",
    disconnect: "قطع الاتصال",
    working: "جارٍ التنفيذ…",
  },
  settings: {
    title: "الإعدادات",
    description: "اختر لغة Kivo VPN.",
    language: "اللغة",
    auto: "تلقائي (لغة Windows)",
    autoDescription: "تستخدم اللغة المحددة في Windows.",
    resolvedLanguage: "اللغة الحالية: {language}",
  },
  status: {
    connected: "متصل",
  },
  error: {
    adminRequired: "شغّل Kivo VPN بصلاحيات المسؤول لبدء وضع «Full tunnel».",
  },
  log: {
    connected: "متصل",
  },
  subscription: {
    currentPlan: "الخطة الحالية",
    expiresAt: "صالح حتى {date}",
    expired: "انتهت صلاحية الاشتراك",
    inactive: "لا يوجد اشتراك نشط",
    plan: {
      trial: "تجريبي",
      premium: "مميز",
    },
  },
};
