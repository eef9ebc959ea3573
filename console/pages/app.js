// The console's page: one document, its sections shown by the nav. Every
// text from chat goes in as text (textContent), never as markup.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  let csrf = '';
  let current = '';
  let events = null;

  // An element with text and classes; children may be nodes or texts.
  function el(tag, cls, ...children) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }
  const clear = (e) => { while (e.firstChild) e.firstChild.remove(); };
  const show = (e, on) => { e.hidden = !on; };

  async function api(method, path, body) {
    const opts = { method, credentials: 'same-origin', headers: {} };
    if (method !== 'GET') {
      opts.headers['X-CSRF-Token'] = csrf;
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body || {});
    }
    let res;
    try {
      res = await fetch(path, opts);
    } catch (e) {
      return { ok: false, status: 0, data: { error: '连接失败: ' + e.message } };
    }
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (res.status === 401 && path !== '/api/signin') signedOut();
    if (!res.ok && !data.error) data.error = 'HTTP ' + res.status;
    return { ok: res.ok, status: res.status, data };
  }
  const query = (params) => new URLSearchParams(params).toString();
  function tell(id, reply) { $(id).textContent = reply.ok ? '' : reply.data.error; return reply.ok; }

  // Session and sign-in.
  function signedOut() {
    csrf = '';
    if (events) { events.close(); events = null; }
    show($('nav'), false);
    show($('signout'), false);
    document.querySelectorAll('.page').forEach((p) => show(p, false));
    show($('signin-form'), true);
    $('password').focus();
  }
  async function start() {
    const r = await api('GET', '/api/session');
    if (!r.ok || !r.data.signed_in) { signedOut(); return; }
    csrf = r.data.csrf || '';
    show($('signin-form'), false);
    show($('nav'), true);
    show($('signout'), !!r.data.password_required);
    listen();
    go(location.hash.slice(1) || 'status');
  }
  $('signin-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('signin').disabled = true;
    const r = await api('POST', '/api/signin', { password: $('password').value });
    $('signin').disabled = false;
    if (!r.ok) {
      $('signin-error').textContent = r.status === 401 ? '密码错误' : r.data.error;
      return;
    }
    $('password').value = '';
    $('signin-error').textContent = '';
    start();
  });
  $('signout').addEventListener('click', async () => { await api('POST', '/api/signout'); signedOut(); });

  // Navigation.
  const loaders = {};
  function go(page) {
    if (!$('page-' + page)) page = 'status';
    current = page;
    document.querySelectorAll('.page').forEach((p) => show(p, p.id === 'page-' + page));
    document.querySelectorAll('#nav button').forEach((b) => b.classList.toggle('active', b.dataset.page === page));
    if (location.hash !== '#' + page) history.replaceState(null, '', '#' + page);
    if (loaders[page]) loaders[page]();
  }
  document.querySelectorAll('#nav button').forEach((b) => b.addEventListener('click', () => go(b.dataset.page)));

  // Live pushes.
  function listen() {
    if (events) return;
    events = new EventSource('/api/events');
    events.addEventListener('status', (e) => renderStatus(JSON.parse(e.data)));
    events.addEventListener('log', (e) => addLog(JSON.parse(e.data), true));
    events.addEventListener('sandbox', (e) => addSandbox(JSON.parse(e.data)));
  }

  // Status.
  function duration(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
    return (d ? d + '天 ' : '') + (d || h ? h + '小时 ' : '') + m + '分';
  }
  const num = (v) => (typeof v === 'number' ? (Number.isInteger(v) ? v : v.toFixed(1)) : '-');
  function renderStatus(s) {
    $('status-state').textContent = s.state;
    $('status-dot').className = 'dot ' + s.state;
    $('status-nickname').textContent = s.nickname || '-';
    $('status-self-id').textContent = s.self_id ? String(s.self_id) : '-';
    $('status-uptime').textContent = duration(s.uptime_s || 0);
    $('status-version').textContent = s.version || '';
    $('status-events').textContent = num(s.events_per_min);
    $('status-replies').textContent = num(s.replies_per_min);
    $('status-api-failed').textContent = num(s.api_failed);
    $('status-api-timeout').textContent = num(s.api_timeout);
    $('status-rss').textContent = s.rss_kb ? (s.rss_kb / 1024).toFixed(1) + ' MB' : '-';
    $('status-threads').textContent = num(s.threads);
    const web = $('status-web');
    clear(web);
    for (const w of s.web || []) web.append(el('tr', '', el('td', '', w.service), el('td', '', w.requests), el('td', '', w.failures)));
    if (!web.firstChild) web.append(el('tr', '', el('td', 'muted', '暂无'), el('td'), el('td')));
    const accounts = $('status-accounts');
    clear(accounts);
    for (const a of s.accounts || []) {
      const since = a.since ? new Date(a.since * 1000).toLocaleString() : '-';
      accounts.append(el('tr', '', el('td', '', String(a.self_id)), el('td', '', a.up ? '已连接' : '未连接'),
                         el('td', '', since), el('td', '', a.events), el('td', '', a.replies)));
    }
    if (!accounts.firstChild) accounts.append(el('tr', '', el('td', 'muted', '暂无'), el('td'), el('td'), el('td'), el('td')));
  }
  loaders.status = async () => { const r = await api('GET', '/api/status'); if (r.ok) renderStatus(r.data); };

  // Log.
  const kLogKept = 500;
  const levels = ['DEBUG', 'INFO', 'WARNING', 'ERROR'];
  function logMatches(l) {
    const min = $('log-level').value;
    if (min && levels.indexOf(l.level) < levels.indexOf(min)) return false;
    const t = $('log-text').value;
    return !t || l.line.includes(t);
  }
  function addLog(l, live) {
    if (live && (current !== 'log' || !logMatches(l))) return;
    const box = $('log-lines');
    box.append(el('div', l.level, l.line));
    while (box.childNodes.length > kLogKept) box.firstChild.remove();
    if ($('log-follow').checked) box.scrollTop = box.scrollHeight;
  }
  loaders.log = async () => {
    const isLatest = latest('log');
    const r = await api('GET', '/api/log?' + query({ level: $('log-level').value, text: $('log-text').value, limit: 200 }));
    if (!isLatest()) return;
    clear($('log-lines'));
    if (r.ok) r.data.lines.forEach((l) => addLog(l, false));
  };
  $('log-level').addEventListener('change', loaders.log);
  $('log-text').addEventListener('input', debounce(loaders.log));

  // A list reloaded twice in quick succession (typing, then a change) may
  // get its answers out of order; only the last request's answer is drawn.
  const asked = {};
  function latest(name) {
    const n = (asked[name] = (asked[name] || 0) + 1);
    return () => asked[name] === n;
  }

  function debounce(fn, ms = 250) {
    let t = 0;
    return () => { clearTimeout(t); t = setTimeout(fn, ms); };
  }

  // Learned replies.
  const learnedWhere = () => ({ kind: $('learned-kind').value, owner: $('learned-owner').value.trim() });
  loaders.learned = async () => {
    const isLatest = latest('learned');
    const w = learnedWhere();
    const r = await api('GET', '/api/learned?' + query({ kind: w.kind, owner: w.owner, q: $('learned-search').value }));
    if (!isLatest()) return;
    const list = $('learned-list');
    clear(list);
    if (!tell('learned-error', r)) return;
    for (const p of r.data.pairs) {
      const del = el('button', 'learned-delete quiet', '删除');
      del.addEventListener('click', async () => {
        const d = await api('DELETE', '/api/learned', { kind: w.kind, owner: p.owner, question: p.question });
        if (tell('learned-error', d)) loaders.learned();
      });
      list.append(el('tr', '', el('td', '', p.owner), el('td', '', p.question), el('td', '', p.answer), el('td', '', del)));
    }
    $('learned-more').textContent = r.data.truncated ? '只显示了前 ' + r.data.pairs.length + ' 条' : '';
  };
  $('learned-add').addEventListener('click', async () => {
    const w = learnedWhere();
    if (!w.owner) { $('learned-error').textContent = '请填写所有者'; return; }
    const r = await api('POST', '/api/learned', {
      kind: w.kind, owner: w.owner, question: $('learned-question').value, answer: $('learned-answer').value,
    });
    if (!tell('learned-error', r)) return;
    $('learned-question').value = '';
    $('learned-answer').value = '';
    loaders.learned();
  });
  $('learned-kind').addEventListener('change', () => loaders.learned());
  $('learned-owner').addEventListener('input', debounce(() => loaders.learned()));
  $('learned-search').addEventListener('input', debounce(() => loaders.learned()));

  // Reminders.
  const reminderBody = () => ({ phrase: $('reminder-phrase').value.trim(), group: $('reminder-group').value.trim() });
  function describe(t) {
    return t.key + ' → 群 ' + t.group + ': ' + t.alert + (t.url ? ' (图片 ' + t.url + ')' : '') +
      ' · 下次 ' + (t.next || '不会触发');
  }
  $('reminder-preview').addEventListener('click', async () => {
    const r = await api('POST', '/api/reminders/preview', reminderBody());
    $('reminder-parsed').textContent = r.ok ? describe(r.data) : '';
    tell('reminder-error', r);
  });
  $('reminder-add').addEventListener('click', async () => {
    const r = await api('POST', '/api/reminders', reminderBody());
    if (!tell('reminder-error', r)) return;
    $('reminder-parsed').textContent = '已添加: ' + describe(r.data);
    $('reminder-phrase').value = '';
    loaders.reminders();
  });
  loaders.reminders = async () => {
    const isLatest = latest('reminders');
    const r = await api('GET', '/api/reminders');
    if (!isLatest()) return;
    const list = $('reminder-list');
    clear(list);
    if (!tell('reminder-error', r)) return;
    for (const t of r.data.reminders) {
      const cancel = el('button', 'reminder-cancel quiet', '取消');
      cancel.addEventListener('click', async () => {
        const d = await api('DELETE', '/api/reminders', { key: t.key });
        if (tell('reminder-error', d)) loaders.reminders();
      });
      const alert = el('td', '', t.alert);
      if (t.url) alert.append(el('div', 'muted', t.url));
      list.append(el('tr', '', el('td', '', t.key), el('td', '', t.group), alert, el('td', '', t.next || '不会触发'), el('td', '', cancel)));
    }
  };

  // Switches.
  const stateText = { on: '开', off_here: '关', off_by_default: '关 (默认)', off_everywhere: '关 (全局)' };
  loaders.switches = async () => {
    const isLatest = latest('switches');
    const r = await api('GET', '/api/switches');
    if (!isLatest()) return;
    const table = $('switches-table');
    clear(table);
    if (!tell('switches-error', r)) return;
    table.append(el('thead', '', el('tr', '', el('th', '', '群'), ...r.data.plugins.map((p) => el('th', '', p)))));
    const body = el('tbody');
    for (const row of r.data.groups) {
      const tr = el('tr', '', el('td', '', row.group === 0 ? '全局' : row.group));
      for (const name of r.data.plugins) {
        const state = row.states[name];
        const b = el('button', state === 'on' ? '' : state === 'off_here' || row.group === 0 ? 'off' : 'off-soft', stateText[state] || state);
        b.dataset.group = row.group;
        b.dataset.name = name;
        b.addEventListener('click', async () => {
          const d = await api('POST', '/api/switches', { group: row.group, name, on: state !== 'on' });
          if (tell('switches-error', d)) loaders.switches();
        });
        tr.append(el('td', '', b));
      }
      body.append(tr);
    }
    table.append(body);
  };

  // Sandbox.
  let sandboxNext = 0;
  const seen = new Set();
  const webLink = (u) => typeof u === 'string' && /^(https?:|data:image\/)/i.test(u);
  // A link opens whatever it names: only the web's own addresses.
  const pageLink = (u) => typeof u === 'string' && /^https?:\/\//i.test(u);
  function segment(s) {
    const d = s.data || {};
    switch (s.type) {
      case 'text': return document.createTextNode(d.text || '');
      case 'at': return el('span', 'at', d.qq === 'all' ? '@全体成员' : '@' + (d.qq || ''));
      case 'face': return el('span', 'face', '[表情' + (d.id || '') + ']');
      case 'image': {
        const src = webLink(d.url) ? d.url : webLink(d.file) ? d.file : '';
        if (!src) return el('span', 'face', '[图片]');
        const img = document.createElement('img');
        img.src = src;
        img.alt = '[图片]';
        img.referrerPolicy = 'no-referrer';
        return img;
      }
      case 'music': {
        const custom = d.type === 'custom';
        const title = custom ? d.title || '音乐' : (d.type || '') + ' ' + (d.id || '');
        const text = el('div', '', el('div', 'card-title', title));
        if (custom && d.content) text.append(el('div', 'card-artist', d.content));
        const card = el('div', 'card-music');
        if (custom && webLink(d.image)) {
          const img = document.createElement('img');
          img.src = d.image;
          img.alt = '';
          img.referrerPolicy = 'no-referrer';
          card.append(img);
        }
        card.append(text);
        if (custom && pageLink(d.url)) {
          const a = el('a', 'card-artist', '打开');
          a.href = d.url;
          a.target = '_blank';
          a.rel = 'noopener noreferrer';
          text.append(a);
        }
        return card;
      }
      default: return el('span', 'face', '[' + s.type + ']');
    }
  }
  function addSandbox(e) {
    if (seen.has(e.seq)) return;
    seen.add(e.seq);
    sandboxNext = Math.max(sandboxNext, e.seq + 1);
    const log = $('sandbox-log');
    if (e.kind === 'call') {
      log.append(el('div', 'sandbox-raw', e.action + ' ' + JSON.stringify(e.params)));
    } else {
      const who = e.kind === 'in' ? (e.user + (e.group ? ' @群' + e.group : ' 私聊')) : 'bot';
      const msg = el('div', 'sandbox-msg ' + e.kind, el('span', 'who', who));
      const segs = e.segments || (e.text ? [{ type: 'text', data: { text: e.text } }] : []);
      for (const s of segs) msg.append(segment(s));
      log.append(msg);
      if (e.kind === 'out') log.append(el('div', 'sandbox-raw', e.action + ' ' + JSON.stringify(e.params)));
    }
    log.scrollTop = log.scrollHeight;
  }
  loaders.sandbox = async () => {
    const r = await api('GET', '/api/sandbox?' + query({ since: sandboxNext }));
    if (!tell('sandbox-error', r)) return;
    r.data.entries.forEach(addSandbox);
    if (typeof r.data.next === 'number') sandboxNext = Math.max(sandboxNext, r.data.next);
  };
  $('sandbox-raw').addEventListener('change', () => $('sandbox-log').classList.toggle('raw', $('sandbox-raw').checked));
  $('sandbox-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const text = $('sandbox-text').value;
    if (!text) return;
    const r = await api('POST', '/api/sandbox/say', {
      group: Number($('sandbox-group').value) || 0,
      user: Number($('sandbox-user').value) || 0,
      role: $('sandbox-role').value,
      nickname: $('sandbox-nickname').value,
      text,
    });
    if (!tell('sandbox-error', r)) return;
    $('sandbox-text').value = '';
    // The push brings the entries; a poll covers a page whose stream is down.
    setTimeout(loaders.sandbox, 1500);
  });

  start();
})();
