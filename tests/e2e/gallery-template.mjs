// Seeds the library the gallery's browser tests copy (see useGalleryLibrary in
// harness.mjs): run once per test run, before those files, by a ctest fixture.
//
//   node tests/e2e/gallery-template.mjs DIR   (or DIR in NIBBET_E2E_GALLERY)
//   node tests/e2e/gallery-template.mjs --large DIR   (or DIR in NIBBET_E2E_LARGE)
import { LARGE_PICTURES, LARGE_SHELVES, makeGalleryTemplate } from "./harness.mjs";

const large = process.argv[2] === "--large";
const args = process.argv.slice(large ? 3 : 2);
const dir = args[0] ?? (large ? process.env.NIBBET_E2E_LARGE : process.env.NIBBET_E2E_GALLERY);
if (!dir) throw new Error("name the template folder");
await makeGalleryTemplate(dir, large ? { pictures: LARGE_PICTURES, shelves: LARGE_SHELVES } : {});
