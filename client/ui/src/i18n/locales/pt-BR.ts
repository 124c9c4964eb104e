import type { OwnTexts } from "./en";

export const ptBR: OwnTexts = {
  general: {
    auto: "Automático",
  },
  home: {
    connect: "Conectar",
    disconnect: "Desconectar",
    working: "Processando…",
  },
  settings: {
    title: "Configurações",
    description: "Escolha o idioma do Kivo VPN.",
    language: "Idioma",
    auto: "Automático (idioma do Windows)",
    autoDescription: "Usa o idioma selecionado no Windows.",
    resolvedLanguage: "Idioma atual: {language}",
  },
  status: {
    connected: "Conectado",
  },
  error: {
    adminRequired: "Execute o Kivo VPN como administrador para iniciar o modo “Full tunnel”.",
  },
  log: {
    connected: "Conectado",
  },
  subscription: {
    currentPlan: "Plano atual",
    expiresAt: "Válido até {date}",
    expired: "Assinatura expirada",
    inactive: "Nenhuma assinatura ativa",
    plan: {
      trial: "Avaliação",
      premium: "Premium",
    },
  },
};
