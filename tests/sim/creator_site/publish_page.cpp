/*
 * Holds a whole web page, markup and script, as one string. Its configuration lands in SIM, and
 * the function at the end of the script either builds the form at once or first shows a loading
 * shell and asks the server about the session. buildPublishPage then adds the form row by row, and
 * the click handlers write their choices into one shared state object. The publish button reads
 * that object, the title box and the editor, and posts them as a JSON record together with the
 * files. The post waits for the promise in uploaded and then for the configured submit delay.
 */
#include "publish_page.h"

namespace chenglan::sim {

// Names in cfg.missing are never added; names in cfg.late are appended after their delay, so they
// land below rows already there. A negative publish_ms keeps the loading shell for good, a
// negative options_ms keeps the collection list loading, and a negative submit_delay_ms makes the
// button do nothing. A zero topic or search delay falls back to 150 or 200 ms. Choosing a topic
// cuts the typed word out of its text node: for "Hi #food" the caret is at 8 and the word has 4
// letters, so the split is at 3 and 5 characters go.
const char* const kPublishPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>创作服务平台</title>
<style>
body { font-family: sans-serif; margin: 0; }
.sec { margin: 8px 16px; }
.circle-button-content { display: inline-block; padding: 10px 24px; border: 1px solid #999; cursor: pointer; }
.d-text { width: 400px; }
.editor-content { min-height: 160px; width: 640px; border: 1px solid #ccc; padding: 4px; }
.pk-title-switch { display: inline-block; width: 40px; height: 20px; background: #ddd; }
.item, .item-label, .option-subname, .popover-footer-content, .radio, .original { padding: 2px 4px; cursor: pointer; }
.popover, .select-dropdown { border: 1px solid #aaa; padding: 4px; width: 420px; }
a.tiptap-topic { color: #13386c; }
</style></head>
<body>
<div class="sec loading" id="shell-loading" style="display:none">加载中</div>
<div id="page">
<div class="sec page-title">笔记编辑</div>
<div class="sec" id="upload-zone"><div class="upload-tip">拖拽文件到此处或点击上传</div></div>
<div class="sec" id="files"></div>
<div class="sec" id="upload-progress"></div>
<div class="sec" id="form" style="display:none"></div>
<div class="sec" id="toast"></div>
</div>
<script>
const SIM = __SIM_CONFIG__;
function buildPublishPage() {
  const cfg = SIM;
  const script = cfg.script || {};
  const scripted = !!script.enabled;
  const state = { files: [], pk: false, collection: '', collectionCreated: false, location: '',
                  groupChat: '', original: false, scheduled: false };
  // Resolves once the chosen files have finished uploading.
  let uploaded = Promise.resolve();
  const missing = (n) => (cfg.missing || []).indexOf(n) >= 0;
  const late = (n) => (cfg.late && cfg.late[n]) || 0;
  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const k in (attrs || {})) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  // Appends `node` to `parent` now or later, or never when the element is missing.
  function place(name, parent, node) {
    if (missing(name)) return;
    const ms = late(name);
    if (ms > 0) setTimeout(() => parent.appendChild(node), ms); else parent.appendChild(node);
  }
  const form = document.getElementById('form');

  // Upload entry: a wrapper whose click opens the chooser of the hidden input inside it.
  const input = el('input', { type: 'file', style: 'display:none' });
  if (cfg.target === 'image') input.multiple = true;
  const entry = el('div', { 'class': 'circle-button-content' });
  entry.appendChild(el('span', {}, cfg.target === 'image' ? '上传图片' : '上传视频'));
  entry.appendChild(input);
  entry.addEventListener('click', (e) => { if (e.target !== input) input.click(); });
  input.addEventListener('change', () => {
    state.files = Array.from(input.files);
    document.getElementById('files').textContent =
        state.files.map((f) => f.name + ' (' + f.size + ')').join(', ');
    form.style.display = '';
    const ms = cfg.upload_ms || 0;
    if (ms > 0) {
      // The upload runs on while the form is filled; its progress shows beside the files.
      const progress = document.getElementById('upload-progress');
      const started = Date.now();
      uploaded = new Promise((done) => {
        const tick = () => {
          const pct = Math.min(100, Math.floor((Date.now() - started) * 100 / ms));
          progress.textContent = pct < 100 ? '上传中 ' + pct + '%' : '上传成功';
          if (pct < 100) setTimeout(tick, 100); else done();
        };
        tick();
      });
    }
  });
  place('upload', document.getElementById('upload-zone'), entry);

  // Title and description.
  const titleRow = el('div', { 'class': 'sec' });
  titleRow.appendChild(el('input', { 'class': 'd-text', type: 'text', placeholder: '填写标题会有更多赞哦' }));
  place('title', form, titleRow);
  const editorRow = el('div', { 'class': 'sec' });
  const editor = el('div', { 'class': 'editor-content tiptap ProseMirror', contenteditable: 'true' });
  const topicList = el('div', { 'class': 'topic-container' });
  editorRow.appendChild(editor);
  editorRow.appendChild(topicList);
  place('editor', form, editorRow);

  // Typing "#word" offers topics; the first one is preselected.
  let pending = null;
  editor.addEventListener('input', () => {
    topicList.innerHTML = '';
    pending = null;
    if (missing('topics')) return;
    const sel = getSelection();
    if (!sel.rangeCount) return;
    const r = sel.getRangeAt(0);
    if (r.startContainer.nodeType !== 3) return;
    const before = r.startContainer.data.slice(0, r.startOffset);
    const m = /#([^\s#]+)$/.exec(before);
    if (!m) return;
    pending = { node: r.startContainer, end: r.startOffset, word: m[1] };
    const mine = pending;
    setTimeout(() => {
      if (pending !== mine) return;
      [[mine.word, 'item is-selected'], [mine.word + '日常', 'item']].forEach(([word, cls]) => {
        const item = el('div', { 'class': cls });
        item.appendChild(el('span', { 'class': 'name' }, '#' + word));
        item.appendChild(el('span', { 'class': 'num' }, '1.2亿次浏览'));
        item.addEventListener('click', () => chooseTopic(mine, word));
        topicList.appendChild(item);
      });
    }, cfg.topic_delay_ms || 150);
  });
  function chooseTopic(at, word) {
    const node = at.node;
    const start = at.end - at.word.length - 1;
    const rest = node.splitText(start);
    rest.data = rest.data.slice(at.word.length + 1);
    const tag = el('a', { 'class': 'tiptap-topic', contenteditable: 'false', 'data-topic': word },
                   '#' + word + '[话题]#');
    node.parentNode.insertBefore(tag, rest);
    node.parentNode.insertBefore(document.createTextNode('\u00a0'), rest);
    topicList.innerHTML = '';
    pending = null;
    editor.focus();
    const range = document.createRange();
    range.selectNodeContents(editor);
    range.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }

  // PK cover switch.
  const pkRow = el('div', { 'class': 'sec' });
  pkRow.appendChild(el('span', {}, 'PK封面'));
  const pk = el('div', { 'class': 'pk-title-switch', 'data-on': 'false' });
  pk.addEventListener('click', () => { state.pk = !state.pk; pk.setAttribute('data-on', String(state.pk)); });
  pkRow.appendChild(pk);
  place('pk', form, pkRow);

  // Collections: existing ones to pick, or a new one created by name.
  const collRow = el('div', { 'class': 'sec' });
  const collTitle = el('div', { 'class': 'collection-plugin-content-title' }, '加入合集');
  const collChosen = el('span', { 'class': 'collection-chosen' });
  collRow.appendChild(collTitle);
  collRow.appendChild(collChosen);
  let collPop = null;
  function closeColl() { if (collPop) collPop.remove(); collPop = null; }
  function joinColl(name, created) {
    state.collection = name; state.collectionCreated = created;
    collChosen.textContent = name; closeColl();
  }
  collTitle.addEventListener('click', () => {
    closeColl();
    collPop = el('div', { 'class': 'popover' });
    const pop = collPop;
    // Script-rendered: the list arrives a moment after the popover opens.
    const listMs = scripted ? (script.options_ms || 0) : 0;
    const list = el('div', { 'class': 'collection-list' }, listMs ? '加载中' : undefined);
    pop.appendChild(list);
    const fillList = () => {
      list.textContent = '';
      (cfg.collections || []).forEach((name) => {
        const item = el('div', { 'class': 'item-label' }, name);
        item.addEventListener('click', () => joinColl(name, false));
        list.appendChild(item);
      });
    };
    if (listMs > 0) setTimeout(fillList, listMs); else if (listMs === 0) fillList();
    if (!missing('create_collection')) {
      const create = el('div', { 'class': 'popover-footer-content' }, '创建合集');
      create.addEventListener('click', () => {
        collPop.innerHTML = '';
        const name = el('input', { 'class': 'd-text', type: 'text', placeholder: '好的合集名称能吸引更多用户' });
        collPop.appendChild(name);
        if (!missing('create_confirm')) {
          const ok = el('button', { 'class': 'confirm' }, '创建并加入');
          ok.addEventListener('click', () => {
            const v = name.value.trim();
            if (v) joinColl(v, true);
          });
          collPop.appendChild(ok);
        }
      });
      collPop.appendChild(create);
    }
    collRow.appendChild(collPop);
  });
  place('collection', form, collRow);

  // Location and group chat: a trigger that opens a search with options.
  function searchPlugin(name, trigger, placeholder, optionClass, choices, done) {
    const row = el('div', { 'class': 'sec' });
    const t = el('div', { 'class': 'plugin-trigger' }, trigger);
    const chosen = el('span', { 'class': 'plugin-chosen' });
    row.appendChild(t);
    row.appendChild(chosen);
    let drop = null;
    t.addEventListener('click', () => {
      if (drop) drop.remove();
      drop = el('div', { 'class': 'select-dropdown' });
      const box = el('input', { 'class': 'd-text', type: 'text', placeholder: placeholder });
      const options = el('div', { 'class': 'options' });
      box.addEventListener('input', () => {
        const q = box.value.trim();
        if (scripted) options.textContent = '搜索中';
        setTimeout(() => {
          if (box.value.trim() !== q) return;
          options.innerHTML = '';
          (choices || []).filter((c) => q && c.indexOf(q) >= 0).forEach((c) => {
            const opt = el('div', { 'class': 'option' });
            opt.appendChild(el('div', { 'class': 'option-name' }, '·'));
            const label = el('div', { 'class': optionClass }, c);
            label.addEventListener('click', () => {
              done(c); chosen.textContent = c; drop.remove(); drop = null;
            });
            opt.appendChild(label);
            options.appendChild(opt);
          });
        }, cfg.search_delay_ms || 200);
      });
      drop.appendChild(box);
      drop.appendChild(options);
      row.appendChild(drop);
    });
    place(name, form, row);
  }
  searchPlugin('location', '添加地点', '搜索地点', 'option-subname', cfg.locations,
               (v) => { state.location = v; });
  searchPlugin('group_chat', '添加群聊', '搜索群聊', 'item-label', cfg.group_chats,
               (v) => { state.groupChat = v; });

  // Originality declaration.
  const origRow = el('div', { 'class': 'sec' });
  const orig = el('div', { 'class': 'original' });
  orig.appendChild(el('span', { 'class': 'checkbox' }, state.original ? '☑' : '☐'));
  orig.appendChild(el('span', {}, '声明原创'));
  orig.addEventListener('click', () => {
    state.original = !state.original;
    orig.firstChild.textContent = state.original ? '☑' : '☐';
  });
  origRow.appendChild(orig);
  place('original', form, origRow);

  // Timing: at once, or scheduled with a date-time input.
  const timeRow = el('div', { 'class': 'sec' });
  const sched = el('div', { 'class': 'radio' });
  sched.appendChild(el('span', {}, '定时发布'));
  let dateInput = null;
  sched.addEventListener('click', () => {
    state.scheduled = true;
    if (dateInput || missing('date_input')) return;
    dateInput = el('input', { 'class': 'd-text date-picker-input', type: 'text', placeholder: '选择日期和时间' });
    timeRow.appendChild(dateInput);
  });
  if (!missing('schedule')) timeRow.appendChild(sched);
  form.appendChild(timeRow);

  // Publish: everything on the page goes to the server with the files.
  const pubRow = el('div', { 'class': 'sec' });
  const pub = el('button', { 'class': 'publishBtn' });
  pub.appendChild(el('span', { 'class': 'd-text' }, cfg.publish_label || '发布'));
  pub.addEventListener('click', () => {
    const titleBox = titleRow.querySelector('input');
    let desc = '';
    const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.parentElement.closest('a.tiptap-topic')) desc += n.data;
    }
    const record = {
      target: cfg.target,
      title: titleBox ? titleBox.value : '',
      description: desc.replace(/\s+/g, ' ').trim(),
      editor_text: editor.innerText,
      topics: Array.from(editor.querySelectorAll('a.tiptap-topic')).map((a) => a.getAttribute('data-topic')),
      pk_cover: state.pk,
      collection: state.collection,
      collection_created: state.collectionCreated,
      location: state.location,
      group_chat: state.groupChat,
      original: state.original,
      scheduled: state.scheduled,
      schedule_time: dateInput ? dateInput.value : '',
    };
    const toast = document.getElementById('toast');
    const delay = cfg.submit_delay_ms || 0;
    if (delay < 0) return;  // a button that never sends
    const send = () => {
      const data = new FormData();
      data.append('record', JSON.stringify(record));
      state.files.forEach((f) => data.append('files', f, f.name));
      fetch('/__sim/submit', { method: 'POST', body: data })
          .then((r) => { toast.textContent = r.ok ? '发布成功' : '发布失败'; });
    };
    // The request leaves once the upload has finished and the button's own delay has passed.
    toast.textContent = '正在提交';
    uploaded.then(() => setTimeout(send, delay));
  });
  pubRow.appendChild(pub);
  place('publish', form, pubRow);
}

// Plain: the page is there at once. Script-rendered: a "加载中" shell asks whether the session
// is still logged in, then builds the page, or goes to the login page as the real router does.
(function () {
  const script = SIM.script || {};
  if (!script.enabled) { buildPublishPage(); return; }
  const page = document.getElementById('page');
  const loading = document.getElementById('shell-loading');
  page.style.display = 'none';
  loading.style.display = '';
  const ms = script.publish_ms === undefined ? 300 : script.publish_ms;
  if (ms < 0) return;
  setTimeout(() => {
    fetch('/api/sim/session').then((r) => {
      if (r.status === 401) { location.replace('/login?redirectReason=401'); return; }
      loading.remove();
      page.style.display = '';
      buildPublishPage();
    });
  }, ms);
})();
</script>
</body></html>
)HTML";

}  // namespace chenglan::sim
