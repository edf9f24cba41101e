#pragma once
// The document a print is made of, taken from the page at the moment it asks. A page goes on
// after window.print() returns (clears the table, shows the next customer, prints again), and
// the engines print whatever the document is when they draw the job; so both backends take a
// copy of the document here and print that copy in a web view of their own, which nothing
// else changes.

namespace shell {

// A script expression: a function of no arguments that returns the page's document as HTML,
// with what markup alone would lose written back into it (the fields' current values, the
// canvases' pixels) and without what would change it once more (scripts, <noscript>, images
// waiting to be scrolled into view). Runs in any script world of the page.
inline constexpr const char* PRINT_SNAPSHOT_SCRIPT = R"js(
(function () {
  var root = document.documentElement;
  if (!root) return '';
  var copy = root.cloneNode(true);
  var live = root.querySelectorAll('input, textarea, select, canvas');
  var kept = copy.querySelectorAll('input, textarea, select, canvas');
  for (var i = 0; i < live.length && i < kept.length; i++) {
    var from = live[i], to = kept[i], tag = from.localName;
    if (tag === 'input') {
      if (from.type === 'checkbox' || from.type === 'radio') {
        if (from.checked) to.setAttribute('checked', ''); else to.removeAttribute('checked');
      } else if (from.type !== 'file') {
        to.setAttribute('value', from.value);
      }
    } else if (tag === 'textarea') {
      to.textContent = from.value;
    } else if (tag === 'select') {
      for (var j = 0; j < from.options.length && j < to.options.length; j++) {
        if (from.options[j].selected) to.options[j].setAttribute('selected', '');
        else to.options[j].removeAttribute('selected');
      }
    } else if (tag === 'canvas') {
      try {
        var picture = document.createElement('img');
        picture.src = from.toDataURL();
        for (var k = 0; k < to.attributes.length; k++) {
          picture.setAttribute(to.attributes[k].name, to.attributes[k].value);
        }
        if (!picture.hasAttribute('width')) picture.setAttribute('width', from.width);
        if (!picture.hasAttribute('height')) picture.setAttribute('height', from.height);
        to.parentNode.replaceChild(picture, to);
      } catch (e) {}
    }
  }
  var gone = copy.querySelectorAll('script, noscript');
  for (var g = 0; g < gone.length; g++) gone[g].parentNode.removeChild(gone[g]);
  var lazy = copy.querySelectorAll('[loading]');
  for (var l = 0; l < lazy.length; l++) lazy[l].removeAttribute('loading');
  return (document.compatMode === 'CSS1Compat' ? '<!DOCTYPE html>' : '') + copy.outerHTML;
})
)js";

}  // namespace shell
