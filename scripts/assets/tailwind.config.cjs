// Utilities are generated only for the classes that the panel page uses; the page's own
// stylesheet carries the rest, so the base reset stays off.
module.exports = {
  content: ['../../src/panel/web/dashboard.html'],
  corePlugins: { preflight: false },
  theme: { extend: {} },
  plugins: [],
};
