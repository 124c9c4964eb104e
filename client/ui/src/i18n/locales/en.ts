export const en = {
  brand: {
    windowsMvp: "Windows client",
  },
  nav: {
    home: "Home",
    connection: "Connection",
    apps: "Apps",
    subscription: "Subscription",
    settings: "Settings",
  },
  topbar: {
    clientStatus: "Client status",
  },
  general: {
    auto: "Auto",
    loading: "Loading",
    location: "Location",
    noLatency: "No latency data",
    cached: "Cached",
    missing: "Missing",
    none: "None",
    completed: "Completed",
  },
  home: {
    connect: "Connect",
    disconnect: "Disconnect",
    working: "Working…",
    tunnelMode: "Tunnel mode",
    fullTunnel: "Full tunnel",
    splitTunnel: "Split tunnel",
    routeAll: "Route all traffic through Kivo",
    routeSelected: "Route selected apps through Kivo",
    splitUnavailable: "Split tunnel is under development",
    splitUnavailableDescription: "App routing will be available in a future update.",
    status: "Status",
    transport: "Transport",
    node: "Node",
    mode: "Mode",
    config: "Config",
    logs: "Logs",
    copyLogs: "Copy logs",
    waiting: "Waiting for action",
  },
  connection: {
    title: "Connection",
    description: "Auto mode lets the service choose. Manual mode fixes the transport and node.",
    node: "Node",
  },
  transport: {
    title: "Transport",
    description: "Manual transport selection is saved for the next connection.",
  },
  apps: {
    title: "Apps",
    description: "Choose which applications use VPN in Split mode.",
    refresh: "Refresh",
    search: "Search applications",
    searching: "Searching applications…",
    running: "Running now",
    installed: "Installed applications",
    noRunning: "No visible user applications are running.",
    noInstalled: "No installed applications were found.",
    noRunningMatch: "No running applications match the search.",
    noInstalledMatch: "No installed applications match the search.",
    vpn: "VPN",
  },
  subscription: {
    title: "Subscription",
    description: "Activation codes are normalized before sending to the service.",
    openTelegram: "Open Telegram bot",
    activationCode: "Activation code",
    redeem: "Redeem",
    currentPlan: "Current plan",
    expiresAt: "Valid until {date}",
    expired: "Subscription expired",
    inactive: "No active subscription",
    plan: {
      trial: "Trial",
      premium: "Premium",
      vip: "VIP",
    },
  },
  settings: {
    title: "Settings",
    description: "Choose the language used by Kivo VPN.",
    language: "Language",
    auto: "Auto (Windows language)",
    autoDescription: "Uses the language selected in Windows.",
    resolvedLanguage: "Current language: {language}",
  },
  status: {
    connected: "Connected",
    idle: "Idle",
    authenticating: "Authenticating",
    fetchingConfig: "Fetching config",
    connecting: "Connecting",
    disconnecting: "Disconnecting",
    error: "Error",
    expired: "Subscription expired",
  },
  error: {
    adminRequired: "Run Kivo VPN as administrator to start Full tunnel mode.",
    xrayProbe:
      "Kivo could not verify a connection through the selected node. Choose another node or Auto, then try again.",
  },
  log: {
    clientReady: "Client ready",
    checkingSession: "Checking session",
    authenticating: "Authenticating device",
    fetchingConfig: "Fetching VPN config",
    startingTunnel: "Starting tunnel",
    connected: "Connected",
    disconnecting: "Disconnecting",
    disconnected: "Disconnected",
    fullModeSelected: "Full tunnel mode selected",
    splitModeSelected: "Split tunnel mode selected",
  },
} as const;

type TextTree<T> = { [K in keyof T]: T[K] extends string ? string : TextTree<T[K]> };
type OwnTextTree<T> = { [K in keyof T]?: T[K] extends string ? string : OwnTextTree<T[K]> };
type KeyPaths<T, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : KeyPaths<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

/** A dictionary key: the dotted path of a text, such as "home.connect". */
export type MessageKey = KeyPaths<typeof en>;
export type Dictionary = TextTree<typeof en>;
/** A language's own texts: any subset of the English ones, laid over them. */
export type OwnTexts = OwnTextTree<typeof en>;
