// Seeds the library the gallery's browser tests copy (see useGalleryLibrary in
// harness.mjs): run once per test run, before those files, by a ctest fixture.
//
//   node tests/e2e/gallery-template.mjs DIR   (or DIR in NIBBET_E2E_GALLERY)
import { makeGalleryTemplate } from "./harness.mjs";

const dir = process.argv[2] ?? process.env.NIBBET_E2E_GALLERY;
if (!dir) throw new Error("name the template folder");
await makeGalleryTemplate(dir);
