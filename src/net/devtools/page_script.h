#pragma once

// Every piece of JavaScript the client runs inside pages. Each is a function declaration for
// Runtime.callFunctionOn or an expression for Runtime.evaluate.
namespace chenglan::devtools::page_script {

// Expression builder input: (kFind)(locatorJson, firstOnly) → the first element, an array of
// elements, or null when nothing matches.
extern const char* const kFind;

// On an element: focuses it (or the editable field inside it) and, when it was not focused yet,
// puts the caret at the end. Returns false when nothing could take the focus.
extern const char* const kFocus;

// On an element: true when the focused field inside it is empty. For inputs whose content a key
// press cannot reach, it empties the value the way a page's own script would and reports again.
extern const char* const kIsCleared;

// On an element: its rendered text (innerText), or textContent where there is no rendering.
extern const char* const kText;

// On an element, with an attribute name: the attribute's value or null.
extern const char* const kAttribute;

}  // namespace chenglan::devtools::page_script
