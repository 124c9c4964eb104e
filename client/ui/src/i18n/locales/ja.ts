import type { OwnTexts } from "./en";

export const ja: OwnTexts = {
  general: {
    auto: "自動",
  },
  home: {
    connect: "接続",
    disconnect: "切断",
    working: "処理中…",
  },
  settings: {
    title: "設定",
    description: "Kivo VPN で使う言語を選択してください。",
    language: "言語",
    auto: "自動（Windows の言語）",
    autoDescription: "Windows で選択されている言語を使います。",
    resolvedLanguage: "現在の言語: {language}",
  },
  status: {
    connected: "接続済み",
  },
  error: {
    adminRequired: "「Full tunnel」モードを開始するには、Kivo VPN を管理者として実行してください。",
  },
  log: {
    connected: "接続しました",
  },
  subscription: {
    currentPlan: "現在のプラン",
    expiresAt: "{date} まで有効",
    expired: "サブスクリプションの期限が切れました",
    inactive: "有効なサブスクリプションはありません",
    plan: {
      trial: "トライアル",
      premium: "プレミアム",
    },
  },
};
