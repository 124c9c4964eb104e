import type { OwnTexts } from "./en";

export const zhCN: OwnTexts = {
  general: {
    auto: "自动",
  },
  home: {
    connect: "连接",
    disconnect: "断开连接",
    working: "处理中…",
  },
  settings: {
    title: "设置",
    description: "选择 Kivo VPN 使用的语言。",
    language: "语言",
    auto: "自动（Windows 语言）",
    autoDescription: "使用 Windows 中选择的语言。",
    resolvedLanguage: "当前语言：{language}",
  },
  status: {
    connected: "已连接",
  },
  error: {
    adminRequired: "请以管理员身份运行 Kivo VPN 以启动“Full tunnel”模式。",
  },
  log: {
    connected: "已连接",
  },
  subscription: {
    currentPlan: "当前套餐",
    expiresAt: "有效期至 {date}",
    expired: "订阅已过期",
    inactive: "没有有效的订阅",
    plan: {
      trial: "试用",
      premium: "高级版",
    },
  },
};
