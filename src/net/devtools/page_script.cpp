/*
 * JavaScript sources that run inside the page. kFind searches the document by the JSON that
 * Locator::to_json builds, while the others run with an element as `this` and return plain values.
 * Clearing a field uses two in order: kFocus puts the focus in place, and kIsCleared then looks
 * for the focused field.
 */
#include "net/devtools/page_script.h"

namespace chenglan::devtools::page_script {

// Candidates come in document order, so firstOnly returns the earliest match. Own text leaves out
// child elements: <button>Save <b>all</b></button> has the own text "Save", so "text=Save all"
// does not find it. The locator's value is compared untrimmed. An absent attribute fails even
// against an empty value, and with neither condition set every candidate matches.
const char* const kFind = R"JS(
function (locator, firstOnly) {
  const test = (actual) => {
    if (actual === null || actual === undefined) return false;
    if (locator.match === '=') return actual === locator.value;
    if (locator.match === '^') return actual.startsWith(locator.value);
    return actual.includes(locator.value);
  };
  const ownText = (el) => {
    let s = '';
    for (let n = el.firstChild; n; n = n.nextSibling) {
      if (n.nodeType === 3) s += n.data;
    }
    return s.trim();
  };
  // Text that is never shown (the title, scripts) must not win over a visible button.
  const unseen = (el) => el.closest('head, script, style, template, noscript') !== null;
  const candidates = document.getElementsByTagName(locator.tag ? locator.tag : '*');
  const found = [];
  for (let i = 0; i < candidates.length; i++) {
    const el = candidates[i];
    let ok = true;
    if (locator.ownText) ok = test(ownText(el)) && !unseen(el);
    else if (locator.attribute) ok = test(el.getAttribute(locator.attribute));
    if (!ok) continue;
    if (firstOnly) return el;
    found.push(el);
  }
  return firstOnly || found.length === 0 ? null : found;
}
)JS";

// A target that already has the focus returns early, which keeps its caret and selection. Focus
// landing on a descendant also counts as success, since some widgets pass it on to an inner field.
// The caret goes to the end because inserted text lands at the caret.
const char* const kFocus = R"JS(
function () {
  const editable = (el) => el.isContentEditable || el instanceof HTMLInputElement ||
      el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement;
  let target = this;
  if (!editable(target)) {
    const inner = this.querySelector(
        'input, textarea, [contenteditable]:not([contenteditable="false"])');
    if (inner) target = inner;
  }
  if (document.activeElement === target) return true;
  target.focus();
  const active = document.activeElement;
  if (active !== target && !(active && target.contains(active))) return false;
  // Typing into a field a person has just entered appends to what is there.
  try {
    if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) {
      const n = target.value.length;
      target.setSelectionRange(n, n);
    } else if (target.isContentEditable) {
      const range = document.createRange();
      range.selectNodeContents(target);
      range.collapse(false);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }
  } catch (e) {
    // Some input types (email, number) have no selection API; the caret stays where it is.
  }
  return true;
}
)JS";

// Changes the page as well as reporting on it. The setter is taken from the prototype because
// frameworks such as React put their own `value` property on the element; going past it lets them
// notice the change when the input event arrives. The events bubble to reach handlers on outer
// elements. Editors are only inspected, and whitespace alone counts as empty.
const char* const kIsCleared = R"JS(
function () {
  const active = document.activeElement;
  const field = active && (active === this || this.contains(active)) ? active : this;
  if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) {
    if (field.value === '') return true;
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set;
    setter.call(field, '');
    field.dispatchEvent(new Event('input', {bubbles: true}));
    field.dispatchEvent(new Event('change', {bubbles: true}));
    return field.value === '';
  }
  return (field.textContent || '').trim() === '';
}
)JS";

// SVG elements have no innerText, hence the fallback; a null text becomes "", so the caller gets a
// string.
const char* const kText = R"JS(
function () {
  const text = this.innerText !== undefined ? this.innerText : this.textContent;
  return text || '';
}
)JS";

const char* const kAttribute = R"JS(
function (name) {
  return this.getAttribute(name);
}
)JS";

}  // namespace chenglan::devtools::page_script
