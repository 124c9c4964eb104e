import type { OwnTexts } from "./en";

export const ko: OwnTexts = {
  general: {
    auto: "자동",
  },
  home: {
    connect: "연결",
    disconnect: "연결 해제",
    working: "처리 중…",
  },
  settings: {
    title: "설정",
    description: "Kivo VPN에서 사용할 언어를 선택하세요.",
    language: "언어",
    auto: "자동(Windows 언어)",
    autoDescription: "Windows에서 선택한 언어를 사용합니다.",
    resolvedLanguage: "현재 언어: {language}",
  },
  status: {
    connected: "연결됨",
  },
  error: {
    adminRequired: "‘Full tunnel’ 모드를 시작하려면 Kivo VPN을 관리자 권한으로 실행하세요.",
  },
  log: {
    connected: "연결됨",
  },
  subscription: {
    currentPlan: "현재 요금제",
    expiresAt: "{date}까지 유효",
    expired: "구독이 만료되었습니다",
    inactive: "활성 구독이 없습니다",
    plan: {
      trial: "체험판",
      premium: "프리미엄",
    },
  },
};
