-- Defines no collect of its own.
nocollect_loaded = (nocollect_loaded or 0) + 1
