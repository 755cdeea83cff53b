// The demo page: the connector module used as the Letravento page uses it.
import { connector } from '../conector.js';

const client = connector();
const $ = (selector) => document.querySelector(selector);

// The browser's permission has other words in each engine; the page names
// them as the user will see them.
const engine = /\bFirefox\//.test(navigator.userAgent) ? 'firefox' : 'chromium';
document.documentElement.dataset.navegador = engine;
const WORDS = {
  chromium: {
    permissionTitle: 'Permita o acesso à rede local',
    question: 'O navegador está perguntando se este site pode acessar dispositivos da sua rede local. Clique em Permitir, logo abaixo da barra de endereços. Depois, responda Sim à pergunta que o Windows vai mostrar.',
    blocked: 'Confira Acesso à rede local nas Configurações do site, no ícone à esquerda do endereço.',
  },
  firefox: {
    permissionTitle: 'Permita o acesso a este dispositivo',
    question: `O Firefox está perguntando: “${location.host} quer acessar outros aplicativos e serviços neste dispositivo.” Clique em Permitir, junto à barra de endereços. Depois, responda Sim à pergunta que o Windows vai mostrar.`,
    blocked: 'No Firefox, confira Acessar este dispositivo no ícone à esquerda do endereço.',
  },
}[engine];

// Whether other applications see a font is known only from its upload's
// answer; remembered for this tab so that the list can show it.
const VISIBILITY_KEY = 'velunara.demo.visivel';
const visibility = new Map(Object.entries(JSON.parse(sessionStorage.getItem(VISIBILITY_KEY) || '{}')));

function rememberVisibility(id, visible) {
  visibility.set(id, visible);
  sessionStorage.setItem(VISIBILITY_KEY, JSON.stringify(Object.fromEntries(visibility)));
  // The list may show the font already: it follows the module's store,
  // which learnt of it before this answer was read here.
  const cell = document.querySelector(`#fontes tbody tr[data-id="${id}"] .visivel`);
  if (cell) {
    cell.className = 'visivel';
    yesNo(cell, visible);
  }
}

// ---------------------------------------------------------------- state and warnings

function setState(state, text) {
  const element = $('#estado');
  element.dataset.estado = state;
  element.textContent = text;
  // Not `disabled`: a disabled button would drop the keyboard focus to the
  // page's body while the user answers the questions.
  $('#conectar').setAttribute('aria-disabled', String(state === 'conectando'));
  $('#conectar').textContent = state === 'conectado' ? 'Conectar de novo' : 'Conectar ao Windows';
  // Unconnected, the page does not know which fonts are active.
  if (state !== 'conectado') {
    shownFonts = undefined;
    $('#fontes tbody').replaceChildren();
    $('#fontes').hidden = true;
    $('#lista-vazia').textContent = 'Conecte este navegador ao Windows para ver as fontes ativadas.';
    $('#lista-vazia').hidden = false;
  }
}

function hideWarning() {
  $('#aviso').hidden = true;
  $('#aviso').dataset.tipo = '';
}

// kind: a word for tests and styles; steps: the id of a <template> or null;
// action: {label, run} for the warning's button, or null.
function showWarning(kind, title, text, steps = null, action = null) {
  const box = $('#aviso');
  box.dataset.tipo = kind;
  $('#aviso-titulo').textContent = title;
  $('#aviso-texto').textContent = text;
  const place = $('#aviso-passos');
  place.replaceChildren();
  if (steps) {
    place.append(document.getElementById(steps).content.cloneNode(true));
    for (const site of place.querySelectorAll('.site')) site.textContent = location.host;
    for (const note of place.querySelectorAll('.passos-bloqueio')) note.textContent = WORDS.blocked;
  }
  const button = $('#aviso-acao');
  button.hidden = !action;
  button.onclick = null;
  if (action) {
    button.textContent = action.label;
    button.onclick = () => {
      hideWarning();
      action.run();
    };
  }
  box.hidden = false;
}

const retry = { label: 'Tentar de novo', run: () => (client.paired ? refresh() : connectBrowser()) };
const pairAgain = { label: 'Conectar ao Windows', run: () => connectBrowser() };

function explainPermission(error) {
  setState('erro', 'O navegador não deixou esta página falar com o conector.');
  showWarning('permissao', WORDS.permissionTitle,
    `${error.message} O Letravento precisa dessa permissão para falar com o conector de fontes instalado no seu computador.`,
    `passos-permissao-${engine}`, retry);
}

function explainNotRunning() {
  setState('erro', 'O conector de fontes não respondeu.');
  showWarning('conector', 'O conector de fontes não está em execução',
    'O Letravento não encontrou o Velunara • Conector de fontes neste computador. Ele precisa estar instalado e em execução no Windows.',
    'passos-conector', retry);
  watchForConnector();
}

// The connector that answers is another Windows user's (or this user's in
// another session): nothing here can be done until that user signs out.
function explainOtherUser(sentence) {
  stopWatching();
  setState('erro', 'O conector de fontes deste computador está em uso por outro usuário do Windows.');
  showWarning('outro-usuario', 'O conector está em uso por outro usuário do Windows', sentence,
    'passos-outro-usuario', retry);
}

// While the page says that the connector is not running, it asks now and
// then (never pairing, so no Windows box) and moves on by itself once the
// user has started or installed it.
let watching = null;

function stopWatching() {
  watching?.abort();
  watching = null;
}

function watchForConnector() {
  stopWatching();
  const controller = new AbortController();
  watching = controller;
  const hadToken = client.paired;
  client.waitUntilRunning({ signal: controller.signal }).then((status) => {
    if (controller.signal.aborted) return;
    watching = null;
    if (status.reason === 'other-user') {
      explainOtherUser(status.message);
    } else if (status.paired) {
      refresh();
    } else if (hadToken) {
      setState('inicio', 'Este navegador não está conectado ao Windows.');
      showWarning('conectar-de-novo', 'Conecte este navegador de novo',
        'Conecte este navegador ao Windows. O conector não reconhece mais esta conexão; conecte de novo para continuar.',
        null, pairAgain);
    } else {
      setState('inicio', 'Este navegador ainda não está conectado ao Windows.');
      showWarning('conector-pronto', 'O conector de fontes está em execução',
        'Clique em Conectar ao Windows e responda Sim à pergunta que o Windows vai mostrar.', null, pairAgain);
    }
  }, (error) => {
    if (controller.signal.aborted) return;
    watching = null;
    explain(error);
  });
}

// Tells the user what a failure means for them and what to do. Returns true
// when the failure concerns the whole page (not just one file).
function explain(error) {
  switch (error.code) {
    case 'permission-denied':
    case 'permission-needed':
      // Refused, or the browser's question closed without Permitir.
      explainPermission(error);
      return true;
    case 'not-running':
      // Also a browser that blocks such requests by default without
      // asking: to the page that looks the same, so the steps mention it.
      explainNotRunning();
      return true;
    case 'other-user':
      explainOtherUser(error.message);
      return true;
    case 'pairing-refused':
      setState('inicio', 'Este navegador não está conectado ao Windows.');
      showWarning('recusado', 'Conexão recusada',
        `${error.message} Se foi engano, clique em Conectar ao Windows e responda Sim à pergunta do Windows.`);
      return true;
    case 'pairing-open':
      setState('inicio', 'Há uma pergunta do conector esperando resposta no Windows.');
      showWarning('pedido-aberto', 'Responda à pergunta aberta no Windows',
        `${error.message} A pergunta pode estar atrás desta janela: responda a ela e tente de novo.`, null, pairAgain);
      return true;
    case 'pairing-timed-out':
      setState('inicio', 'Este navegador não está conectado ao Windows.');
      showWarning('expirou', 'O pedido de conexão expirou',
        `${error.message} Clique em Conectar ao Windows e responda à pergunta logo que ela aparecer.`, null, pairAgain);
      return true;
    case 'not-paired':
      setState('inicio', 'Este navegador não está conectado ao Windows.');
      showWarning('conectar-de-novo', 'Conecte este navegador de novo',
        `${error.message} O conector não reconhece mais esta conexão; conecte de novo para continuar.`, null,
        { label: 'Conectar ao Windows', run: () => connectBrowser(error.pairAgain) });
      return true;
    case 'origin-not-allowed':
      setState('erro', 'Esta página não pode usar o conector.');
      showWarning('origem', 'Endereço não autorizado', error.message);
      return true;
    case 'upload-busy':
    case 'activation-failed':
    case 'not-a-font':
    case 'unsupported-type':
    case 'too-large':
      return false;
    default:
      showWarning('outro', 'Algo deu errado', error.message, null, retry);
      return true;
  }
}

// ---------------------------------------------------------------- connecting and listing

const WINDOWS_QUESTION = 'Responda Sim à pergunta que apareceu no Windows para conectar este navegador…';

let connecting = false;

async function connectBrowser(pair = () => client.connect()) {
  if (connecting) return;
  connecting = true;
  stopWatching();
  hideWarning();
  setState('conectando', WINDOWS_QUESTION);
  try {
    await pair();
  } catch (error) {
    connecting = false;
    explain(error);
    return;
  }
  connecting = false;
  await refresh();
}

// While a request waits on the browser's own question, the user is told to
// answer the browser, not Windows: the connector's box comes only after it.
client.addEventListener('permissionprompt', (event) => {
  if (event.detail.open) {
    setState('conectando', 'Responda à pergunta do navegador para continuar…');
    showWarning('pergunta-do-navegador', 'Responda à pergunta do navegador', WORDS.question);
  } else if ($('#aviso').dataset.tipo === 'pergunta-do-navegador') {
    hideWarning();
    if (connecting) setState('conectando', WINDOWS_QUESTION);
  }
});

async function refresh() {
  stopWatching();
  try {
    await client.list();
  } catch (error) {
    explain(error);
    return false;
  }
  hideWarning();
  setState('conectado', 'Conectado ao Windows.');
  // Drawn again: what this tab remembers beside the list may have changed.
  shownFonts = undefined;
  showFonts(client.getSnapshot());
  return true;
}

// The list shown is the module's store: it follows this tab's calls and the
// uploads and removals of the other tabs without asking the connector again.
let shownFonts;

function showFonts(snapshot) {
  if ($('#estado').dataset.estado !== 'conectado' || !snapshot.fonts || snapshot.fonts === shownFonts) return;
  shownFonts = snapshot.fonts;
  renderFonts(snapshot.fonts);
}

function yesNo(cell, value) {
  cell.textContent = value === undefined ? 'não verificado' : value ? 'Sim' : 'Não';
  cell.className += value === undefined ? '' : value ? ' sim' : ' nao';
}

function renderFonts(fonts) {
  const body = $('#fontes tbody');
  body.replaceChildren();
  for (const font of fonts) {
    const row = $('#linha-fonte').content.firstElementChild.cloneNode(true);
    row.dataset.id = font.id;
    row.querySelector('.familia').textContent = font.family;
    row.querySelector('.tipo').textContent = font.ext.replace('.', '').toUpperCase();
    yesNo(row.querySelector('.ativa'), font.active);
    yesNo(row.querySelector('.visivel'), visibility.get(font.id));
    const button = row.querySelector('.remover');
    button.setAttribute('aria-label', `Remover ${font.family}`);
    button.addEventListener('click', () => removeFont(font, button));
    body.append(row);
  }
  $('#fontes').hidden = fonts.length === 0;
  $('#fontes').dataset.quantas = String(fonts.length);
  $('#lista-vazia').textContent = 'Nenhuma fonte ativada.';
  $('#lista-vazia').hidden = fonts.length !== 0;
}

async function removeFont(font, button) {
  button.disabled = true;
  try {
    await client.deactivate(font.id);
  } catch (error) {
    button.disabled = false;
    if (error.code === 'removal-failed' || error.code === 'invalid-id') {
      showWarning('remocao', 'Não foi possível remover a fonte', error.message);
    } else if (error.code === 'answer-lost') {
      // The list follows the store, which the module lists again by itself.
      showWarning('remocao', 'A resposta do conector se perdeu', error.message);
    } else {
      explain(error);
    }
    return;
  }
  visibility.delete(font.id);
  await refresh();
}

// ---------------------------------------------------------------- uploads

// The connector activates one font at a time, so files wait their turn.
const queue = [];
let uploading = false;

function addFiles(files) {
  for (const file of files) {
    const row = $('#linha-envio').content.firstElementChild.cloneNode(true);
    row.querySelector('.nome').textContent = file.name;
    row.querySelector('progress').setAttribute('aria-label', `Envio de ${file.name}`);
    row.dataset.situacao = 'fila';
    $('#envios').append(row);
    queue.push({ file, row });
  }
  if (!uploading) uploadNext();
}

async function uploadNext() {
  const next = queue.shift();
  if (!next) {
    uploading = false;
    return;
  }
  uploading = true;
  const { file, row } = next;
  const bar = row.querySelector('progress');
  const status = row.querySelector('.situacao');
  row.dataset.situacao = 'enviando';
  status.textContent = 'Enviando…';
  try {
    const font = await client.activate(file, {
      onProgress({ loaded, total }) {
        const percent = total ? Math.round((loaded / total) * 100) : 0;
        bar.value = percent;
        row.dataset.progresso = String(percent);
        row.dataset.enviado = String(loaded);
        status.textContent = percent < 100 ? `Enviando… ${percent}%` : 'Verificando e ativando…';
      },
    });
    bar.value = 100;
    row.dataset.situacao = 'ativada';
    row.dataset.id = font.id;
    if ('visibleToApplications' in font) rememberVisibility(font.id, font.visibleToApplications);
    const seen = font.visibleToApplications === true ? 'os aplicativos já a veem'
      : font.visibleToApplications === false ? 'mas os aplicativos ainda não a veem' : 'visibilidade não verificada';
    status.textContent = `Ativada: ${font.family} (${seen}).`;
    await refresh();
  } catch (error) {
    row.dataset.situacao = 'erro';
    row.dataset.erro = error.code;
    status.textContent = error.message;
    // Another upload kept the connector busy: its font may be active now.
    if (error.code === 'upload-busy') refresh();
    // The upload may have been made: the row says so, and the list follows
    // the store, which the module lists again by itself.
    else if (error.code !== 'answer-lost') explain(error);
  }
  uploadNext();
}

// ---------------------------------------------------------------- wiring

$('#conectar').addEventListener('click', () => connectBrowser());

// Another tab of this browser paired, lost the pairing or changed the
// fonts: this one follows.
client.addEventListener('paired', (event) => {
  if (event.detail.remote) refresh();
});
client.addEventListener('unpaired', (event) => {
  if (event.detail.remote) setState('inicio', 'Este navegador não está conectado ao Windows.');
});
client.subscribe(() => showFonts(client.getSnapshot()));
// A change the store could not follow (a tab that sent no record, or a list
// this tab never had): ask the connector.
client.addEventListener('fontschange', (event) => {
  const known = client.getSnapshot().fonts;
  const followed = known && (event.detail.change === 'deactivated' || known.some((f) => f.id === event.detail.id));
  if (event.detail.remote && $('#estado').dataset.estado === 'conectado' && !followed) refresh();
});
$('#arquivos').addEventListener('change', (event) => {
  addFiles([...event.target.files]);
  event.target.value = '';
});
const dropZone = $('#soltar');
dropZone.addEventListener('dragover', (event) => {
  event.preventDefault();
  dropZone.classList.add('sobre');
});
dropZone.addEventListener('dragleave', () => dropZone.classList.remove('sobre'));
dropZone.addEventListener('drop', (event) => {
  event.preventDefault();
  dropZone.classList.remove('sobre');
  addFiles([...event.dataTransfer.files]);
});

// On load the page asks only what it may ask without any question to the
// user: status() sends nothing while the browser's permission would make
// the browser ask (the first click does), and never opens a box in Windows.
async function start() {
  const hadToken = client.paired;
  if (hadToken) setState('conectando', 'Verificando a conexão com o Windows…');
  let status;
  try {
    status = await client.status();
  } catch (error) {
    explain(error);
    return;
  }
  if (status.reason === 'other-user') {
    explainOtherUser(status.message);
  } else if (status.running && status.paired) {
    await refresh();
  } else if (status.running === false && hadToken) {
    explainNotRunning();
  } else if (status.running && hadToken) {
    setState('inicio', 'Este navegador não está conectado ao Windows.');
    showWarning('conectar-de-novo', 'Conecte este navegador de novo',
      'Conecte este navegador ao Windows. O conector não reconhece mais esta conexão; conecte de novo para continuar.',
      null, pairAgain);
  } else {
    setState('inicio', hadToken ? 'Clique em Conectar ao Windows para continuar.'
      : 'Este navegador ainda não está conectado ao Windows.');
  }
}

start().finally(() => { document.documentElement.dataset.inicio = 'pronto'; });
