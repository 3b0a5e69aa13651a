// The dashboard: every view reads the portal's REST routes on this same origin and shows what
// they answer. Values from the server are only ever set as text (text nodes, textContent, or an
// attribute from the short list below); links are made only for http(s) addresses. Views whose
// rows are the server's built-in samples say so: by the route for the views that never have
// anything else, by the answer's X-Korvel-Data header for the registry views' fallback.
'use strict';

(() => {
  const API = '/api/v1';

  // ---- calling the server ---------------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, statusText, detail) {
      super(detail);
      this.status = status;
      this.statusText = statusText;
      this.detail = detail;
    }
  }

  // The text a failed answer carries: the `error` member of a JSON error body, else the body.
  function failureText(body) {
    try {
      const value = JSON.parse(body);
      if (value && typeof value === 'object' && typeof value.error === 'string') return value.error;
    } catch (_) {
      // not JSON: the body is the server's text
    }
    return body;
  }

  // Calls `path` under the API and returns the parsed JSON answer and the answer's headers;
  // throws ApiError otherwise.
  async function exchange(path, init = {}) {
    let response;
    try {
      response = await fetch(API + path, {
        ...init,
        credentials: 'same-origin',
        cache: 'no-store',
        redirect: 'error',
      });
    } catch (e) {
      throw new ApiError(0, '', 'The server cannot be reached (' + String(e && e.message) + ')');
    }
    const body = await response.text();
    if (!response.ok) {
      throw new ApiError(response.status, response.statusText, failureText(body));
    }
    try {
      return { value: JSON.parse(body), headers: response.headers };
    } catch (_) {
      throw new ApiError(response.status, response.statusText, 'The answer is not JSON');
    }
  }

  // The parsed JSON answer of `path`.
  async function call(path, init = {}) {
    return (await exchange(path, init)).value;
  }

  // The payload of an `{"ok": true, "data": ...}` envelope.
  function payload(answer) {
    if (!answer || typeof answer !== 'object' || answer.ok !== true || !('data' in answer)) {
      throw new ApiError(200, 'OK', 'The answer is not the expected envelope');
    }
    return answer.data;
  }

  async function getData(path) {
    return payload(await call(path));
  }

  // The payload, and whether the server answered with its built-in samples.
  async function getDataAndSource(path) {
    const answer = await exchange(path);
    return { data: payload(answer.value), sample: answer.headers.get('X-Korvel-Data') === 'sample' };
  }

  async function postData(path, body) {
    return payload(
      await call(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      }),
    );
  }

  // A value as one path segment. The URL parser resolves "." and ".." (encoded or not) as dot
  // segments, which would change the path, so those two are refused.
  function pathSegment(value) {
    const text = String(value);
    if (text === '.' || text === '..') {
      throw new ApiError(0, '', 'The id "' + text + '" cannot be requested');
    }
    return encodeURIComponent(text);
  }

  function withQuery(path, params) {
    const query = new URLSearchParams();
    for (const [key, value] of Object.entries(params)) {
      if (value !== undefined && value !== null) query.append(key, value);
    }
    const text = query.toString();
    return text === '' ? path : path + '?' + text;
  }

  // ---- building the page from values ----------------------------------------------------------

  // Attributes that may be set from code; none of them can carry script or a URL.
  const ATTRIBUTES = new Set(['class', 'scope', 'title', 'role', 'aria-label', 'colspan', 'datetime']);

  // An element with attributes from ATTRIBUTES and children that are nodes or text.
  function h(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (!ATTRIBUTES.has(name)) throw new Error('attribute not allowed: ' + name);
      node.setAttribute(name, String(value));
    }
    put(node, children);
    return node;
  }

  function put(node, children) {
    for (const child of children.flat(Infinity)) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
  }

  // A value as display text: none as a dash, lists joined, everything else as its own text.
  function text(value) {
    if (value === null || value === undefined) return '—';
    if (Array.isArray(value)) return value.map(text).join(', ');
    if (typeof value === 'boolean') return value ? 'yes' : 'no';
    if (typeof value === 'object') return JSON.stringify(value);
    return String(value);
  }

  // The address when it is absolute and uses one of `schemes`, else null.
  function safeUrl(address, schemes) {
    if (typeof address !== 'string') return null;
    let url;
    try {
      url = new URL(address);
    } catch (_) {
      return null;
    }
    return schemes.includes(url.protocol) ? url.href : null;
  }

  // A link showing `address` as its text, or the plain text when it is not an allowed address.
  function link(address, schemes = ['http:', 'https:']) {
    const href = safeUrl(address, schemes);
    if (href === null) return document.createTextNode(text(address));
    const a = document.createElement('a');
    a.href = href;
    a.rel = 'noopener noreferrer';
    a.referrerPolicy = 'no-referrer';
    a.textContent = address;
    return a;
  }

  // A stored time in the browser's local time, the stored text as its title. Only a full
  // RFC 3339 date-time is converted; anything else (a date alone, other text) shows as stored.
  const DATE_TIME = /^\d{4}-\d\d-\d\d[Tt ]\d\d:\d\d(:\d\d(\.\d+)?)?([Zz]|[+-]\d\d:\d\d)$/;
  function when(value) {
    if (typeof value !== 'string') return text(value);
    const date = DATE_TIME.test(value) ? new Date(value.replace(' ', 'T')) : null;
    const shown = date && !Number.isNaN(date.getTime()) ? date.toLocaleString() : value;
    return h('time', { title: value, datetime: value }, shown);
  }

  // Says that what follows is the server's built-in sample data, not this machine's.
  function sampleNote() {
    return h(
      'p',
      { class: 'sample', role: 'note' },
      h('span', { class: 'tag' }, 'sample data'),
      ' Built into the server as an example; not read from this machine.',
    );
  }

  function withSampleNote(sample, content) {
    return sample ? h('div', {}, sampleNote(), content) : content;
  }

  function tags(values) {
    if (!Array.isArray(values) || values.length === 0) return h('span', { class: 'muted' }, '—');
    return h('span', { class: 'tags' }, values.map((v) => h('span', { class: 'tag' }, text(v))));
  }

  // A table: `columns` are [heading, (row) => node or text].
  function table(caption, columns, rows, empty) {
    if (!Array.isArray(rows) || rows.length === 0) return h('p', { class: 'muted' }, empty);
    return h(
      'table',
      {},
      h('caption', { class: 'sr-only' }, caption),
      h('thead', {}, h('tr', {}, columns.map(([heading]) => h('th', { scope: 'col' }, heading)))),
      h(
        'tbody',
        {},
        rows.map((row) =>
          h(
            'tr',
            {},
            columns.map(([, cell]) => {
              const value = cell(row);
              return h('td', {}, value instanceof Node ? value : text(value));
            }),
          ),
        ),
      ),
    );
  }

  // A definition list of [label, value] pairs.
  function facts(pairs) {
    return h(
      'dl',
      { class: 'facts' },
      pairs.map(([label, value]) => [
        h('dt', {}, label),
        h('dd', {}, value instanceof Node ? value : text(value)),
      ]),
    );
  }

  function list(values, empty) {
    if (!Array.isArray(values) || values.length === 0) return h('p', { class: 'muted' }, empty);
    return h('ul', {}, values.map((v) => h('li', {}, text(v))));
  }

  function short(hash) {
    const value = text(hash);
    return h('code', { title: value }, value.length > 12 ? value.slice(0, 12) + '…' : value);
  }

  function failure(error) {
    const status = error instanceof ApiError && error.status !== 0
      ? 'HTTP ' + error.status + (error.statusText ? ' ' + error.statusText : '') + ': '
      : '';
    const detail = error instanceof ApiError ? error.detail : String(error && error.message);
    return h('p', { class: 'error', role: 'alert' }, 'Request failed. ' + status + (detail || '(no details)'));
  }

  const byId = (id) => document.getElementById(id);

  // Fills `panel` with what `load` builds; a newer fill of the same panel wins over an older one
  // that answers later. The panel's data-state says loading, ready or error.
  const generations = new WeakMap();
  async function fill(panel, load) {
    const generation = (generations.get(panel) || 0) + 1;
    generations.set(panel, generation);
    // The previous request's error is not this one's.
    if (panel.querySelector('.error')) panel.replaceChildren(h('p', { class: 'muted' }, 'Loading…'));
    panel.dataset.state = 'loading';
    panel.setAttribute('aria-busy', 'true');
    let content;
    let state = 'ready';
    try {
      content = await load();
    } catch (error) {
      content = failure(error);
      state = 'error';
    }
    if (generations.get(panel) !== generation) return;
    panel.replaceChildren(content);
    panel.dataset.state = state;
    panel.removeAttribute('aria-busy');
  }

  // Runs a form's submission with its button disabled until the answer is shown.
  function onSubmit(form, handler) {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const buttons = form.querySelectorAll('button');
      buttons.forEach((b) => { b.disabled = true; });
      try {
        await handler();
      } finally {
        buttons.forEach((b) => { b.disabled = false; });
      }
    });
  }

  // A limit field's value: none when empty, else the digits as typed (the server checks them).
  function limitOf(input) {
    const value = input.value.trim();
    return value === '' ? undefined : value;
  }

  // ---- views ----------------------------------------------------------------------------------

  async function loadHealth() {
    const status = byId('health');
    try {
      const health = await call('/health');
      status.className = 'health ok';
      status.textContent = 'Server up: ' + text(health.service) + ' ' + text(health.version);
    } catch (error) {
      status.className = 'health down';
      status.replaceChildren(failure(error));
    }
  }

  function loadStats() {
    return fill(byId('stats-body'), async () => {
      const { data: s, sample } = await getDataAndSource('/dev/stats');
      // A value the server says it did not count is shown as a dash, never as a count.
      const notCounted = new Set(Array.isArray(s.not_counted) ? s.not_counted : []);
      const counted = (field) =>
        notCounted.has(field) ? h('span', { class: 'muted', title: 'Not counted' }, '—') : s[field];
      return withSampleNote(sample, facts([
        ['Projects', counted('total_projects')],
        ['Sessions', counted('total_sessions')],
        ['Machines', counted('total_machines')],
        ['Memory units', counted('total_memory_units')],
        ['Agents used', counted('agents_used')],
      ]));
    });
  }

  function loadProjects() {
    return fill(byId('projects-body'), async () => {
      const { data: projects, sample } = await getDataAndSource('/dev/projects');
      return withSampleNote(sample, table(
        'Registered projects',
        [
          ['Name', (p) => p.name],
          ['Language', (p) => p.language],
          ['Root', (p) => h('code', {}, text(p.root_path))],
          ['Last accessed', (p) => when(p.last_accessed)],
          ['Tags', (p) => tags(p.tags)],
          ['Actions', (p) => {
            const button = h('button', { class: 'small', 'aria-label': 'Details of ' + text(p.name) }, 'Details');
            button.type = 'button';
            button.addEventListener('click', () => showProject(p));
            return button;
          }],
        ],
        projects,
        'No projects are registered.',
      ));
    });
  }

  function showProject(project) {
    const section = byId('project');
    section.hidden = false;
    byId('project-title').textContent = 'Project: ' + text(project.name);
    byId('project-id').textContent = 'Id ' + text(project.id);
    fill(byId('context-body'), async () => {
      const c = await getData('/dev/projects/' + pathSegment(project.id) + '/context');
      return h(
        'div',
        {},
        sampleNote(),
        facts([
          ['Project', c.project_name],
          ['Project id', c.project_id],
          ['Generated at', when(c.generated_at)],
          ['Agent history', c.agent_history_summary],
        ]),
        h('h4', {}, 'Architectural decisions'),
        list(c.architectural_decisions, 'None.'),
        h('h4', {}, 'Active goals'),
        list(c.active_goals, 'None.'),
        h('h4', {}, 'Recent episodes'),
        list(c.recent_episodes, 'None.'),
        h('h4', {}, 'Brief'),
        h('p', { class: 'brief' }, text(c.brief)),
      );
    });
    fill(byId('agents-body'), async () => {
      const agents = await getData('/dev/projects/' + pathSegment(project.id) + '/agents');
      return withSampleNote(true, table(
        'Agent history',
        [
          ['Agent', (a) => a.agent],
          ['Sessions', (a) => a.session_count],
          ['Last used', (a) => when(a.last_used)],
          ['Topics', (a) => tags(a.topics)],
        ],
        agents,
        'No agent history.',
      ));
    });
    section.scrollIntoView({ block: 'start' });
  }

  function loadMachines() {
    return fill(byId('machines-body'), async () => {
      const machines = await getData('/dev/machines');
      return withSampleNote(true, table(
        'Machines',
        [
          ['Machine', (m) => m.machine_id],
          ['Host name', (m) => m.hostname],
          ['Projects', (m) => m.projects_count],
          ['Last sync', (m) => when(m.last_sync)],
          ['Platform', (m) => m.platform],
        ],
        machines,
        'No machines.',
      ));
    });
  }

  function setUpSearch() {
    const form = byId('search-form');
    onSubmit(form, () =>
      fill(byId('search-body'), async () => {
        const results = await getData(
          withQuery('/dev/memory/search', { q: byId('search-q').value, limit: limitOf(byId('search-limit')) }),
        );
        if (!Array.isArray(results) || results.length === 0) {
          return withSampleNote(true, h('p', { class: 'muted' }, 'Nothing found.'));
        }
        return withSampleNote(true, h(
          'ol',
          { class: 'results' },
          results.map((r) =>
            h(
              'li',
              {},
              h('p', { class: 'meta' }, h('span', { class: 'tag' }, text(r.type)), ' ', text(r.project), ' · ', when(r.timestamp)),
              h('p', { class: 'content' }, text(r.content)),
            ),
          ),
        ));
      }),
    );
  }

  function loadHubs() {
    return fill(byId('hubs-body'), async () => {
      const hubs = await getData('/dev/hubs');
      const select = byId('ms-hub');
      const chosen = select.value;
      select.replaceChildren();
      for (const hub of Array.isArray(hubs) ? hubs : []) {
        const option = document.createElement('option');
        option.value = String(hub.id);
        option.textContent = text(hub.domain) + ' (' + text(hub.id) + ')';
        select.append(option);
      }
      if (chosen !== '') select.value = chosen;
      byId('ms-no-hub').hidden = select.options.length > 0;
      return table(
        'Corporate hubs',
        [
          ['Domain', (x) => x.domain],
          ['Endpoint', (x) => link(x.endpoint_url)],
          ['Active', (x) => x.active],
          ['Created', (x) => when(x.created_at)],
          ['Id', (x) => h('code', {}, text(x.id))],
        ],
        hubs,
        'No hubs are registered.',
      );
    });
  }

  function setUpHubForm() {
    const form = byId('hub-form');
    const token = byId('hub-token');
    onSubmit(form, async () => {
      const request = {
        domain: byId('hub-domain').value,
        endpoint_url: byId('hub-endpoint').value,
        access_token: token.value,
      };
      // The token leaves the page with this request and is kept nowhere after it.
      token.value = '';
      const body = JSON.stringify(request);
      request.access_token = '';
      let registered = false;
      await fill(byId('hub-result'), async () => {
        const hub = payload(
          await call('/dev/hubs', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }),
        );
        registered = true;
        return h(
          'div',
          {},
          h('p', { class: 'success' }, 'Registered hub ' + text(hub.domain) + '.'),
          facts([
            ['Id', hub.id],
            ['Endpoint', link(hub.endpoint_url)],
            ['Active', hub.active],
            ['Created', when(hub.created_at)],
          ]),
        );
      });
      if (registered) {
        form.reset();
        await loadHubs();
      }
    });
  }

  function setUpMilestoneForm() {
    const form = byId('milestone-form');
    const content = byId('ms-content');
    onSubmit(form, () =>
      fill(byId('milestone-result'), async () => {
        const episode = byId('ms-episode').value.trim();
        const request = {
          hub_id: byId('ms-hub').value,
          local_episode_id: episode === '' ? null : episode,
          title: byId('ms-title').value,
          content: content.value,
          author: byId('ms-author').value,
        };
        // The text may hold a secret: it leaves the page with this request and stays nowhere.
        content.value = '';
        const answer = await postData('/dev/hubs/sync', request);
        return h(
          'div',
          {},
          h('p', { class: 'success' }, 'Milestone contributed.'),
          facts([
            ['Memory id', answer.synced_memory_id],
            ['Status', answer.status],
            ['Sanitized length', text(answer.sanitized_length) + ' bytes'],
          ]),
        );
      }),
    );
  }

  function setUpSso() {
    const form = byId('sso-form');
    onSubmit(form, () =>
      fill(byId('sso-result'), async () => {
        const answer = await getData(withQuery('/auth/sso/check', { email: byId('sso-email').value }));
        const provider = answer.sso_provider_url === null || answer.sso_provider_url === undefined
          ? 'none'
          : link(answer.sso_provider_url, ['https:']);
        return facts([
          ['E-mail', answer.email],
          ['Requires SSO', answer.requires_sso],
          ['Provider', provider],
        ]);
      }),
    );
  }

  function loadAdmin() {
    return fill(byId('admin-body'), async () => {
      const s = await getData('/admin/stats');
      return facts([
        ['Audit events', s.audit_events_total],
        ['Deployments online', s.deployments_online],
      ]);
    });
  }

  function loadAudit() {
    return fill(byId('audit-body'), async () => {
      const entries = await getData(withQuery('/admin/audit', { limit: limitOf(byId('audit-limit')) }));
      return table(
        'Audit entries, newest first',
        [
          ['Time', (e) => when(e.timestamp)],
          ['Tool', (e) => e.tool],
          ['Project', (e) => h('code', {}, text(e.project_path))],
          ['Duration (ms)', (e) => e.duration_ms],
          ['Session', (e) => short(e.session_id)],
          ['Hash', (e) => short(e.hash)],
          ['Previous', (e) => short(e.previous_hash)],
        ],
        entries,
        'No audit entries.',
      );
    });
  }

  function start() {
    setUpSearch();
    setUpHubForm();
    setUpMilestoneForm();
    setUpSso();
    onSubmit(byId('audit-form'), loadAudit);
    loadHealth();
    loadStats();
    loadProjects();
    loadMachines();
    loadHubs();
    loadAdmin();
    loadAudit();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
