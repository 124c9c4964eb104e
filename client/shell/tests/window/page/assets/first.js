// The page's first script, before any other: whether the bridge is already there, and every
// refusal by the document's policy from here on.
window.__bridgeBeforePageScripts = typeof window.kivoBridge === 'object';
window.__violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI,
                             policy: event.originalPolicy });
});
