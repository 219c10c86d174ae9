// Started by the page's boot script (index.html). The first number format or
// collator of a page sets up the locale data of the whole process, which took
// 70 to 370 ms in a fresh page under load; done here, on the worker's thread,
// while the interface's code still loads, it leaves the interface's first
// render a few milliseconds of it.
new Intl.NumberFormat().format(1);
new Intl.Collator(undefined, { sensitivity: "base" }).compare("a", "b");
close();
