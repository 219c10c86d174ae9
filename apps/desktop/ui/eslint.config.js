// Lint for faults, not taste: the recommended sets of ESLint and
// typescript-eslint, and the two rules of hooks, a missed dependency included.
// The plugin's compiler rules are left out: nothing here runs the React
// compiler, and they reject the latest-value ref the views use on purpose.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["dist/", "embed/"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // Leaving keys out of a copy by destructuring them away is how an
      // object loses fields here.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
);
