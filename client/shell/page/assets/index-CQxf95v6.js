// Placeholder page of the desktop client, shown until the front end is built into the program.
const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'Kivo VPN';
const status = document.createElement('p');
status.className = 'status';
status.textContent = 'Starting…';
root.append(title, status);

window.kivoBridge
  .invoke('get_app_state', {})
  .then((state) => {
    status.textContent = 'Status: ' + state.connectionStatus;
  })
  .catch((error) => {
    status.textContent = typeof error === 'string' ? error : error.message;
  });
