// Console web : configuration, correctifs, panoramas, vidéos de simulation et mot de passe.
// Every change goes through the JSON API with the session's CSRF token; outside text is only ever
// placed with textContent, never parsed as HTML.
'use strict';

const CAMERAS = [
  { id: 'camera0', label: 'Caméra jour' },
  { id: 'camera1', label: 'Caméra infrarouge' },
];

const state = { csrf: '', view: '' };

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.entries(props || {}).forEach(([key, value]) => {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('data-')) node.setAttribute(key, value);
    else node[key] = value;
  });
  children.forEach((c) => node.append(c));
  return node;
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} o`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} Kio`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} Mio`;
}

function showMessage(text, ok) {
  const box = document.getElementById('message');
  box.textContent = text;
  box.className = `message ${ok ? 'ok' : 'error'}`;
  box.hidden = false;
}

function clearMessage() {
  document.getElementById('message').hidden = true;
}

// One API call. A lost session sends the browser back to the login page.
async function api(method, url, body, contentType) {
  const headers = {};
  if (method !== 'GET') headers['X-CSRF-Token'] = state.csrf;
  if (contentType) headers['Content-Type'] = contentType;
  const response = await fetch(url, {
    method, headers, body, credentials: 'same-origin', cache: 'no-store',
  });
  if (response.status === 401) {
    window.location.reload();
    throw new Error('Session expirée');
  }
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    data = null;
  }
  if (!response.ok || !data || data.success === false) {
    const reason = data && data.message ? data.message : `HTTP ${response.status}`;
    throw new Error(reason);
  }
  return data;
}

// When a stored file is used, as the server answers it.
const TAKES_EFFECT = {
  next_start: 'enregistré ; pris en compte au prochain démarrage de l\'application (les '
    + 'programmes lisent leurs fichiers au démarrage), pas par l\'application en cours',
  never: 'enregistré seulement ; aucun programme ne lit les correctifs de mise en service',
};

// Runs an action and reports it; the view is reloaded after a change.
async function act(description, action, reload) {
  try {
    const data = await action();
    const effect = data && TAKES_EFFECT[data.takes_effect];
    showMessage(`${description} : ${effect || 'fait'}.`, true);
  } catch (e) {
    showMessage(`${description} : échec (${e.message}).`, false);
  }
  if (reload) await reload();
}

const q = (name) => encodeURIComponent(name);

// ---- configuration files -------------------------------------------------------------------

async function loadConfig() {
  const rows = document.getElementById('config-rows');
  try {
    const data = await api('GET', '/api/config-files');
    document.getElementById('config-dir').textContent = data.directory;
    rows.replaceChildren();
    if (data.files.length === 0) {
      rows.append(el('tr', {}, el('td', { class: 'empty', colSpan: 4, text: 'Aucun fichier.' })));
    }
    data.files.forEach((f) => {
      const actions = el('td');
      if (f.has_current) {
        actions.append(el('a', {
          class: 'button secondary', text: 'Télécharger', download: f.name,
          href: `/api/config-download?name=${q(f.name)}&kind=current`,
        }));
      }
      if (f.has_backup) {
        actions.append(el('a', {
          class: 'button secondary', text: 'Télécharger la sauvegarde', download: `${f.name}.back`,
          href: `/api/config-download?name=${q(f.name)}&kind=backup`,
        }));
        const revert = el('button', { type: 'button', text: 'Restaurer', 'data-action': 'revert' });
        revert.addEventListener('click', () => act(`Restauration de ${f.name}`,
          () => api('POST', `/api/config-revert?name=${q(f.name)}`), loadConfig));
        actions.append(revert);
      }
      rows.append(el('tr', { 'data-name': f.name },
        el('td', { text: f.name }),
        el('td', { class: 'num', text: f.has_current ? formatSize(f.size) : '—' }),
        el('td', { class: 'num', text: f.has_backup ? formatSize(f.backup_size) : '—' }),
        actions));
    });
  } catch (e) {
    showMessage(`Lecture des fichiers de configuration : échec (${e.message}).`, false);
  }
}

// ---- bring-up patches ----------------------------------------------------------------------

async function loadPatches() {
  const rows = document.getElementById('patch-rows');
  try {
    const data = await api('GET', '/api/bringup-patches');
    document.getElementById('patch-dir').textContent = data.directory;
    rows.replaceChildren();
    if (data.files.length === 0) {
      rows.append(el('tr', {}, el('td', { class: 'empty', colSpan: 3, text: 'Aucun correctif.' })));
    }
    data.files.forEach((f) => {
      const remove = el('button', { type: 'button', class: 'danger', text: 'Supprimer' });
      remove.addEventListener('click', () => {
        if (!window.confirm(`Supprimer le correctif ${f.name} ?`)) return;
        act(`Suppression de ${f.name}`,
          () => api('POST', `/api/bringup-patch-delete?name=${q(f.name)}`), loadPatches);
      });
      rows.append(el('tr', { 'data-name': f.name },
        el('td', { text: f.name }),
        el('td', { class: 'num', text: formatSize(f.size) }),
        el('td', {}, remove)));
    });
  } catch (e) {
    showMessage(`Lecture des correctifs : échec (${e.message}).`, false);
  }
}

// ---- panoramas -----------------------------------------------------------------------------

function cameraCard(camera, info) {
  const card = el('div', { class: `camera${info.active ? ' active' : ''}`, 'data-camera': camera.id });
  card.append(el('strong', { text: `${camera.label} (${camera.id})` }));
  let text;
  if (info.active) text = `Panorama actif : ${info.name}`;
  else if (info.pattern === 'panorama') text = `Panorama introuvable : ${info.path || '(aucun)'}`;
  else text = `Mire : ${info.pattern || 'par défaut'}`;
  card.append(el('span', { class: 'state', text }));
  return card;
}

async function loadPanoramas() {
  const grid = document.getElementById('panorama-grid');
  const cameras = document.getElementById('camera-state');
  try {
    const data = await api('GET', '/api/panoramas');
    cameras.replaceChildren(...CAMERAS.map((c) => cameraCard(c, data.cameras[c.id])));
    grid.replaceChildren();
    if (data.files.length === 0) {
      grid.append(el('p', { class: 'empty-note', text: 'Aucun panorama.' }));
    }
    data.files.forEach((f) => {
      const badges = el('div');
      f.selected_by.forEach((id) => badges.append(el('span', { class: 'badge', text: id })));
      const buttons = el('div');
      CAMERAS.forEach((c) => {
        const select = el('button', {
          type: 'button', class: 'secondary', text: `Choisir pour ${c.id}`,
          'data-action': `select-${c.id}`, disabled: f.selected_by.includes(c.id),
        });
        select.addEventListener('click', () => act(`${f.name} pour ${c.id}`,
          () => api('POST', `/api/panorama-select?camera=${q(c.id)}&name=${q(f.name)}`),
          loadPanoramas));
        buttons.append(select);
      });
      const remove = el('button', {
        type: 'button', class: 'danger', text: 'Supprimer', 'data-action': 'delete',
      });
      remove.addEventListener('click', () => {
        if (!window.confirm(`Supprimer le panorama ${f.name} ?`)) return;
        act(`Suppression de ${f.name}`,
          () => api('POST', `/api/panorama-delete?name=${q(f.name)}`), loadPanoramas);
      });
      buttons.append(remove);
      grid.append(el('div', {
        class: `card${f.selected_by.length ? ' selected' : ''}`, 'data-name': f.name,
      },
      el('img', { src: f.preview_url, alt: f.name, loading: 'lazy' }),
      el('div', { class: 'body' },
        el('div', { class: 'name', text: f.name }),
        el('div', { class: 'meta', text: formatSize(f.size) }),
        badges, buttons)));
    });
  } catch (e) {
    showMessage(`Lecture des panoramas : échec (${e.message}).`, false);
  }
}

// ---- simulation videos ---------------------------------------------------------------------

async function loadVideos() {
  const rows = document.getElementById('video-rows');
  try {
    const data = await api('GET', '/api/simulation-videos');
    document.getElementById('video-dir').textContent = data.directory;
    rows.replaceChildren();
    if (data.files.length === 0) {
      rows.append(el('tr', {}, el('td', { class: 'empty', colSpan: 3, text: 'Aucune vidéo.' })));
    }
    data.files.forEach((f) => {
      rows.append(el('tr', { 'data-name': f.name },
        el('td', { text: f.name }),
        el('td', { class: 'num', text: formatSize(f.size) }),
        el('td', { class: 'path', text: f.path })));
    });
  } catch (e) {
    showMessage(`Lecture des vidéos : échec (${e.message}).`, false);
  }
}

// ---- forms ---------------------------------------------------------------------------------

// An upload form: the chosen file goes out as the raw body under the typed (or its own) name.
function wireUpload(formId, fileId, nameId, urlOf, what, reload) {
  document.getElementById(formId).addEventListener('submit', (event) => {
    event.preventDefault();
    const file = document.getElementById(fileId).files[0];
    if (!file) return;
    const nameField = document.getElementById(nameId);
    const name = nameField.value.trim() || file.name;
    act(`Envoi ${what} ${name}`, () => api('POST', urlOf(name), file,
      'application/octet-stream'), reload).then(() => {
      event.target.reset();
    });
  });
}

function wirePassword() {
  document.getElementById('password-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const current = document.getElementById('password-current').value;
    const next = document.getElementById('password-new').value;
    const confirm = document.getElementById('password-confirm').value;
    if (next !== confirm) {
      showMessage('Le nouveau mot de passe et sa confirmation diffèrent.', false);
      return;
    }
    const body = new URLSearchParams({ current, new: next }).toString();
    act('Changement du mot de passe', () => api('POST', '/api/password', body,
      'application/x-www-form-urlencoded')).then(() => event.target.reset());
  });
}

async function logout() {
  try {
    await api('POST', '/logout');
  } catch (e) {
    // Gone already: the login page follows either way.
  }
  window.location.href = '/';
}

// ---- views ---------------------------------------------------------------------------------

const VIEWS = {
  config: loadConfig,
  patches: loadPatches,
  panoramas: loadPanoramas,
  videos: loadVideos,
  password: async () => {},
};

function showView() {
  const wanted = window.location.hash.replace('#', '');
  const view = Object.prototype.hasOwnProperty.call(VIEWS, wanted) ? wanted : 'config';
  if (view !== state.view) clearMessage();
  state.view = view;
  document.querySelectorAll('.view').forEach((s) => { s.hidden = s.id !== `view-${view}`; });
  document.querySelectorAll('#tabs a').forEach((a) => {
    a.classList.toggle('active', a.dataset.view === view);
  });
  return VIEWS[view]();
}

async function start() {
  try {
    const session = await api('GET', '/api/session');
    state.csrf = session.csrf_token;
    document.getElementById('who').textContent = session.user ? `Connecté : ${session.user}` : 'Connecté';
  } catch (e) {
    showMessage(`Session : ${e.message}`, false);
    return;
  }
  wireUpload('config-upload', 'config-file', 'config-name',
    (n) => `/api/config-upload?name=${q(n)}`, 'du fichier', loadConfig);
  wireUpload('patch-upload', 'patch-file', 'patch-name',
    (n) => `/api/bringup-patch-upload?name=${q(n)}`, 'du correctif', loadPatches);
  wireUpload('panorama-upload', 'panorama-file', 'panorama-name',
    (n) => `/api/panorama-upload?name=${q(n)}`, 'du panorama', loadPanoramas);
  wirePassword();
  document.getElementById('logout').addEventListener('click', logout);
  window.addEventListener('hashchange', showView);
  await showView();
  document.body.dataset.ready = 'true';
}

document.addEventListener('DOMContentLoaded', start);
