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

  // A refusal as the page shows it: the server says it in Chinese
  // (message); error is its code.
  function said(data, status) {
    if (data.message) return data.message;
    if (status === 0) return data.error;
    return '请求失败 (HTTP ' + status + ')';
  }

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
      return { ok: false, status: 0, data: { error: '连接失败: ' + e.message }, said: '连接失败，机器人可能已停止' };
    }
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (res.status === 401 && path !== '/api/signin') signedOut();
    if (!res.ok && !data.error) data.error = 'HTTP ' + res.status;
    const text = res.ok ? '' : said(data, res.status);
    return { ok: res.ok, status: res.status, data, said: text };
  }
  const query = (params) => new URLSearchParams(params).toString();
  function tell(id, reply) { $(id).textContent = reply.ok ? '' : reply.said; return reply.ok; }

  // A short line for what a click did, gone after a few seconds.
  let noticeTimer = 0;
  function notice(text) {
    const n = $('notice');
    n.textContent = text;
    show(n, true);
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => show(n, false), 4000);
  }
  // A row that says a list is empty.
  function emptyRow(list, columns, text) {
    const td = el('td', 'muted', text);
    td.colSpan = columns;
    list.append(el('tr', 'empty', td));
  }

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
  // Which run of the bot the page talks to: a restart ends when another answers.
  let boot = '';
  async function start() {
    const r = await api('GET', '/api/session');
    if (r.ok) boot = r.data.boot || '';
    if (!r.ok || !r.data.signed_in) { signedOut(); return; }
    csrf = r.data.csrf || '';
    show($('signin-form'), false);
    show($('nav'), true);
    show($('signout'), !!r.data.password_required);
    listen();
    loadGroups();
    go(location.hash.slice(1) || 'status');
  }
  $('signin-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('signin').disabled = true;
    const body = { password: $('password').value };
    const code = $('signin-code').value.trim();
    if (code) body.code = code;
    const r = await api('POST', '/api/signin', body);
    $('signin').disabled = false;
    // A code is used up by the attempt that carried it.
    $('signin-code').value = '';
    if (!r.ok) {
      $('signin-error').textContent = r.said;
      return;
    }
    $('password').value = '';
    $('signin-error').textContent = '';
    start();
  });
  $('signout').addEventListener('click', async () => {
    await api('POST', '/api/signout');
    signedOut();
    notice('已退出');
  });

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

  // Live pushes. A hidden tab gives its stream up, so that tabs left open
  // do not hold the browser's few connections to the console; shown again,
  // it listens again and reloads what it missed.
  function listen() {
    if (events || document.visibilityState === 'hidden') return;
    events = new EventSource('/api/events');
    events.addEventListener('status', (e) => renderStatus(JSON.parse(e.data)));
    events.addEventListener('log', (e) => addLog(JSON.parse(e.data), true));
    events.addEventListener('sandbox', (e) => addSandbox(JSON.parse(e.data)));
  }
  document.addEventListener('visibilitychange', () => {
    if (!csrf && !$('signin-form').hidden) return;
    if (document.visibilityState === 'hidden') {
      if (events) { events.close(); events = null; }
      return;
    }
    listen();
    if (loaders[current]) loaders[current]();
  });
  // For tests and the curious: whether this tab holds a stream.
  window.vantleStreaming = () => events !== null;

  // Status.
  function duration(s) {
    const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
    return (d ? d + '天 ' : '') + (d || h ? h + '小时 ' : '') + m + '分';
  }
  const num = (v) => (typeof v === 'number' ? (Number.isInteger(v) ? v : v.toFixed(1)) : '-');
  const kStates = { connected: '已连接', connecting: '连接中', disconnected: '未连接' };
  function renderStatus(s) {
    $('status-state').textContent = kStates[s.state] || s.state;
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
  loaders.status = async () => {
    const r = await api('GET', '/api/status');
    if (r.ok) renderStatus(r.data);
    loadActivity();
  };

  // Activity over the last day: one small chart per count, a point per
  // minute, the minute under way last.
  const kSeries = [
    ['events', '事件'], ['replies', '回复'], ['api_failed', '失败的调用'], ['web_failed', '失败的网络请求'],
  ];
  const svgNS = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs) {
    const e = document.createElementNS(svgNS, tag);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    return e;
  }
  const clock = (ms) => { const d = new Date(ms); return d.getHours() + ':' + String(d.getMinutes()).padStart(2, '0'); };
  function chart(name, title, values, firstMs, stepMs, nowMs) {
    const W = 480, H = 90, day = 24 * 3600 * 1000;
    const max = Math.max(1, ...values);
    const total = values.reduce((a, b) => a + b, 0);
    const x = (ms) => (W * (ms - (nowMs - day)) / day).toFixed(1);
    const y = (v) => (H - 2 - (H - 6) * v / max).toFixed(1);
    const pts = values.map((v, i) => x(firstMs + i * stepMs) + ',' + y(v)).join(' ');
    const box = svg('svg', { viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', class: 'plot' });
    box.append(svg('line', { x1: 0, y1: H - 1, x2: W, y2: H - 1, class: 'axis' }));
    if (values.length) box.append(svg('polyline', { points: pts, class: 'line ' + name }));
    const card = el('div', 'card chart');
    card.id = 'chart-' + name;
    card.dataset.total = total;
    card.dataset.last = values.length ? values[values.length - 1] : 0;
    card.dataset.points = values.length;
    card.append(el('h3', '', title),
      el('p', 'muted', '24 小时共 ' + total + ' · 每分钟最多 ' + Math.max(0, ...values)), box,
      el('div', 'axis-labels', el('span', '', clock(nowMs - day)), el('span', '', clock(nowMs - day / 2)), el('span', '', '现在')));
    return card;
  }
  async function loadActivity() {
    const isLatest = latest('activity');
    const r = await api('GET', '/api/activity');
    if (!isLatest() || !r.ok) return;
    const a = r.data, box = $('status-activity');
    const step = a.step_s * 1000, n = a.minutes.length;
    clear(box);
    for (const [name, title] of kSeries) {
      const i = a.names.indexOf(name);
      const values = a.minutes.map((m) => m[i]).concat([a.current[i]]);
      // Each minute at its end; the one under way one step after the last.
      box.append(chart(name, title, values, a.end_ms - (n - 1) * step, step, a.now_ms));
    }
  }
  setInterval(() => { if (current === 'status' && !$('page-status').hidden && document.visibilityState !== 'hidden') loadActivity(); }, 30000);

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

  // The names of the account's groups, shown beside their numbers.
  const groupNames = new Map();
  async function loadGroups() {
    const r = await api('GET', '/api/groups');
    if (!r.ok) return;
    groupNames.clear();
    for (const g of r.data.groups) groupNames.set(String(g.group_id), g.group_name);
  }
  function groupCell(id) {
    const td = el('td', 'group', el('span', 'num', id));
    const name = groupNames.get(String(id));
    if (name) td.append(el('span', 'name', name));
    return td;
  }
  const groupText = (id) => (groupNames.get(String(id)) ? groupNames.get(String(id)) + ' (' + id + ')' : String(id));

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
        if (!confirm('删除这条问答？\n问: ' + p.question + '\n答: ' + p.answer)) return;
        const d = await api('DELETE', '/api/learned', { kind: w.kind, owner: p.owner, question: p.question });
        if (!tell('learned-error', d)) return;
        notice('已删除: ' + p.question);
        loaders.learned();
      });
      const owner = w.kind === 'group' ? groupCell(p.owner) : el('td', '', p.owner);
      list.append(el('tr', '', owner, el('td', '', p.question), el('td', '', p.answer), el('td', '', del)));
    }
    if (!r.data.pairs.length) emptyRow(list, 4, $('learned-search').value ? '没有符合的问答' : '还没有问答：在上面填写问题和回答后添加');
    $('learned-more').textContent = r.data.truncated ? '只显示了前 ' + r.data.pairs.length + ' 条' : '';
  };
  $('learned-add').addEventListener('click', async () => {
    const w = learnedWhere();
    if (!w.owner) { $('learned-error').textContent = '请填写所有者'; return; }
    const question = $('learned-question').value;
    const r = await api('POST', '/api/learned', {
      kind: w.kind, owner: w.owner, question: $('learned-question').value, answer: $('learned-answer').value,
    });
    if (!tell('learned-error', r)) return;
    $('learned-question').value = '';
    $('learned-answer').value = '';
    notice('已添加: ' + question);
    loaders.learned();
  });
  $('learned-kind').addEventListener('change', () => loaders.learned());
  $('learned-owner').addEventListener('input', debounce(() => loaders.learned()));
  $('learned-search').addEventListener('input', debounce(() => loaders.learned()));

  // Reminders.
  const reminderBody = () => ({ phrase: $('reminder-phrase').value.trim(), group: $('reminder-group').value.trim() });
  // A reminder's time in words: a negative field is "every", a day of 0
  // leaves the day to the weekday.
  const kWeekdays = ['日', '一', '二', '三', '四', '五', '六', '日'];
  function when(t) {
    let date;
    const week = t.week >= 0 && t.week <= 7 ? '每周' + kWeekdays[t.week] : '每天';
    if (t.day > 0) date = (t.month > 0 ? t.month + '月' : '每月') + t.day + '日';
    else if (t.day === 0) date = (t.month > 0 ? t.month + '月' : '') + week;
    else date = t.month > 0 ? t.month + '月每天' : '每天';
    let time;
    if (t.hour >= 0 && t.minute >= 0) time = t.hour + ':' + String(t.minute).padStart(2, '0');
    else if (t.hour >= 0) time = t.hour + '点的每分钟';
    else if (t.minute >= 0) time = '每小时第 ' + t.minute + ' 分';
    else time = '每分钟';
    return date + ' ' + time;
  }
  function describe(t) {
    return when(t) + ' → 群 ' + groupText(t.group) + ': ' + t.alert + (t.url ? ' (图片 ' + t.url + ')' : '') +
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
    notice('已添加提醒');
    $('reminder-phrase').value = '';
    loaders.reminders();
  });
  loaders.reminders = async () => {
    const isLatest = latest('reminders');
    await loadGroups();
    const r = await api('GET', '/api/reminders');
    if (!isLatest()) return;
    const list = $('reminder-list');
    clear(list);
    if (!tell('reminder-error', r)) return;
    for (const t of r.data.reminders) {
      const cancel = el('button', 'reminder-cancel quiet', '取消');
      cancel.addEventListener('click', async () => {
        if (!confirm('取消这条提醒？\n' + when(t) + ' ' + t.alert)) return;
        const d = await api('DELETE', '/api/reminders', { key: t.key });
        if (!tell('reminder-error', d)) return;
        notice('已取消: ' + when(t) + ' ' + t.alert);
        loaders.reminders();
      });
      const alert = el('td', '', t.alert);
      if (t.url) alert.append(el('div', 'muted', t.url));
      const time = el('td', 'when', when(t));
      time.title = t.key;
      list.append(el('tr', '', time, groupCell(t.group), alert, el('td', '', t.next || '不会触发'), el('td', '', cancel)));
    }
    if (!r.data.reminders.length) emptyRow(list, 5, '还没有提醒：在上面写一句“在…时提醒大家…”后添加');
  };

  // Switches.
  const stateText = { on: '开', off_here: '关', off_by_default: '关 (默认)', off_everywhere: '关 (全局)' };
  const stateWord = { on: '开', off_here: '关', off_by_default: '默认关', off_everywhere: '全局关' };
  function switched(group, name, wanted, state) {
    const where = group === 0 ? '全局' : '群 ' + groupText(group);
    if (wanted && state === 'off_everywhere') {
      return where + ' 的「' + name + '」已打开，但全局仍是关：在「全局」一行打开后才生效';
    }
    if (wanted && state === 'off_by_default') {
      return where + ' 的「' + name + '」默认关闭，请在本群打开';
    }
    return where + ' 的「' + name + '」现在是' + (stateWord[state] || state);
  }
  loaders.switches = async () => {
    const isLatest = latest('switches');
    await loadGroups();
    const r = await api('GET', '/api/switches');
    if (!isLatest()) return;
    const table = $('switches-table');
    clear(table);
    if (!tell('switches-error', r)) return;
    // Each name carries its plugin's help line, shown on hover and to readers.
    const heading = (p) => {
      const th = el('th', '', p);
      const help = (r.data.help || {})[p];
      if (help) th.title = help;
      return th;
    };
    table.append(el('thead', '', el('tr', '', el('th', '', '群'), ...r.data.plugins.map(heading))));
    const body = el('tbody');
    if (!r.data.plugins.length) emptyRow(body, 1, '没有可开关的功能');
    for (const row of r.data.groups) {
      const tr = el('tr', '', row.group === 0 ? el('td', 'group', '全局') : groupCell(row.group));
      for (const name of r.data.plugins) {
        const state = row.states[name];
        const b = el('button', state === 'on' ? '' : state === 'off_here' || row.group === 0 ? 'off' : 'off-soft', stateText[state] || state);
        b.dataset.group = row.group;
        b.dataset.name = name;
        b.addEventListener('click', async () => {
          b.disabled = true;
          const wanted = state !== 'on';
          const d = await api('POST', '/api/switches', { group: row.group, name, on: wanted });
          b.disabled = false;
          if (!tell('switches-error', d)) return;
          notice(switched(row.group, name, wanted, d.data.state));
          loaders.switches();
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
    // A number or nothing: a typo must not turn the group into a private chat.
    const number = (id, what) => {
      const v = $(id).value.trim();
      if (v === '' && id === 'sandbox-group') return 0;
      if (!/^\d+$/.test(v)) { $('sandbox-error').textContent = what + '必须是数字'; return null; }
      return Number(v);
    };
    const group = number('sandbox-group', '群号 (0 表示私聊) ');
    if (group === null) return;
    const user = number('sandbox-user', 'QQ ');
    if (user === null) return;
    const r = await api('POST', '/api/sandbox/say', {
      group,
      user,
      role: $('sandbox-role').value,
      nickname: $('sandbox-nickname').value,
      text,
    });
    if (!tell('sandbox-error', r)) return;
    $('sandbox-text').value = '';
    // The push brings the entries; a poll covers a page whose stream is down.
    setTimeout(loaders.sandbox, 1500);
  });

  // Settings: a form made from every declared key.
  let settingsShown = [];
  const kTypes = { text: '文字', integer: '整数', boolean: '开关', floating: '小数' };
  function settingInput(sec, k) {
    let input;
    if (k.type === 'boolean') {
      input = el('input');
      input.type = 'checkbox';
      input.checked = !!k.value;
    } else {
      input = el('input');
      if (k.secret) {
        input.type = 'password';
        input.autocomplete = 'new-password';
        input.placeholder = k.set ? '已设置 (留空不改)' : '未设置';
      } else if (k.type === 'integer' || k.type === 'floating') {
        input.type = 'number';
        input.step = k.type === 'integer' ? '1' : 'any';
        if (k.type === 'integer' && k.min > -9007199254740991) input.min = k.min;
        if (k.type === 'integer' && k.max < 9007199254740991) input.max = k.max;
        input.value = String(k.value);
      } else {
        input.value = k.value;
      }
    }
    input.id = 'setting-' + sec + '-' + k.name;
    input.dataset.section = sec;
    input.dataset.key = k.name;
    return input;
  }
  // The changes the form holds, or a text saying which field is wrong.
  function settingsChanges() {
    const out = [];
    for (const { sec, k, input, clear: wipe } of settingsShown) {
      let value;
      if (k.type === 'boolean') {
        if (input.checked === !!k.value) continue;
        value = input.checked;
      } else if (k.secret) {
        if (wipe && wipe.checked) value = '';
        else if (input.value === '') continue;
        else value = input.value;
      } else if (k.type === 'integer' || k.type === 'floating') {
        const v = input.value.trim();
        if (v === String(k.value)) continue;
        if (k.type === 'integer' ? !/^-?\d+$/.test(v) : !(v !== '' && isFinite(Number(v)))) {
          return sec + '.' + k.name + ' 必须是' + kTypes[k.type];
        }
        value = Number(v);
      } else {
        if (input.value === k.value) continue;
        value = input.value;
      }
      out.push({ section: sec, key: k.name, value });
    }
    return out;
  }
  loaders.settings = async () => {
    const isLatest = latest('settings');
    const r = await api('GET', '/api/settings');
    if (!isLatest()) return;
    const form = $('settings-form');
    clear(form);
    settingsShown = [];
    if (!tell('settings-error', r)) return;
    $('settings-file').textContent = '设置文件: ' + r.data.file;
    show($('settings-readonly'), !r.data.writable);
    $('settings-save').disabled = !r.data.writable;
    show($('settings-restart'), !!r.data.restart);
    if (r.data.error) $('settings-error').textContent = r.data.message || r.data.error;
    for (const section of r.data.sections) {
      const card = el('div', 'card settings-section', el('h3', '', '[' + section.name + ']'));
      card.id = 'settings-' + section.name;
      for (const k of section.keys) {
        const input = settingInput(section.name, k);
        const label = el('label', 'setting-name', k.name);
        label.htmlFor = input.id;
        const info = [kTypes[k.type] || k.type];
        if (!k.secret && k.default !== undefined) info.push('默认 ' + (k.default === '' ? '(空)' : JSON.stringify(k.default)));
        if (k.type === 'integer') info.push(k.min + ' 到 ' + k.max);
        if (k.secret) info.push(k.set ? '已设置' : '未设置');
        const row = el('div', 'setting', label, input);
        let wipe = null;
        if (k.secret && k.set) {
          wipe = el('input');
          wipe.type = 'checkbox';
          row.append(el('label', 'check', wipe, '清空'));
        }
        if (k.pending) row.append(el('span', 'pending', '已修改，重启后生效'));
        row.append(el('div', 'muted setting-help', k.description + ' (' + info.join(' · ') + ')'));
        row.dataset.key = section.name + '.' + k.name;
        card.append(row);
        settingsShown.push({ sec: section.name, k, input, clear: wipe });
      }
      form.append(card);
    }
  };
  $('settings-reload').addEventListener('click', () => { $('settings-saved').textContent = ''; loaders.settings(); notice('已放弃未保存的修改'); });
  $('settings-save').addEventListener('click', async () => {
    const changes = settingsChanges();
    $('settings-error').textContent = '';
    if (typeof changes === 'string') { $('settings-error').textContent = changes; return; }
    if (!changes.length) { notice('没有修改'); return; }
    $('settings-save').disabled = true;
    const r = await api('POST', '/api/settings', { changes });
    $('settings-save').disabled = false;
    if (!r.ok) {
      $('settings-error').textContent = r.said;
      return;
    }
    const names = changes.map((c) => c.section + '.' + c.key).join(', ');
    $('settings-saved').textContent = '已保存 ' + names + '，重启后生效';
    notice('已保存，按“重启机器人”后生效');
    loaders.settings();
  });

  // Restart: asked first; the page then waits for the bot started again
  // (another run answering) and loads as on a first visit.
  function restarting(text) {
    document.querySelectorAll('.page').forEach((p) => show(p, false));
    show($('nav'), false);
    show($('restarting'), true);
    $('restarting-text').textContent = text;
  }
  async function waitForRestart() {
    const was = boot;
    const until = Date.now() + 120000;
    while (Date.now() < until) {
      await new Promise((done) => setTimeout(done, 500));
      let r;
      try {
        r = await fetch('/api/session', { credentials: 'same-origin' });
      } catch (e) {
        restarting('机器人已停止，正在等待它重新启动…');
        continue;
      }
      let data = {};
      try { data = await r.json(); } catch (e) { data = {}; }
      if (r.ok && data.boot && data.boot !== was) {
        show($('restarting'), false);
        await start();
        notice('机器人已重启，设置已生效');
        return;
      }
    }
    restarting('两分钟内机器人没有重新启动，请查看它的日志 (作为服务运行时: journalctl -u vantle)');
  }
  $('settings-restart').addEventListener('click', async () => {
    if (!confirm('重启机器人？已保存的设置将在重启后生效，重启期间机器人不回复消息。')) return;
    $('settings-restart').disabled = true;
    const r = await api('POST', '/api/restart');
    $('settings-restart').disabled = false;
    if (!r.ok) { $('settings-error').textContent = r.said; return; }
    if (events) { events.close(); events = null; }
    restarting('正在停止机器人…');
    waitForRestart();
  });

  start();
})();
