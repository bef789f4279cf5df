// A plugin module for the loader's tests: one entry point with a known answer.
extern "C" int somnara_plugin_fixture_answer(int x) { return x * 2 + 1; }
