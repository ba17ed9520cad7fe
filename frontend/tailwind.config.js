// Only Tailwind's base reset layer is used; screens style their elements inline.
/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  theme: { extend: {} },
  corePlugins: {},
  plugins: [],
};
