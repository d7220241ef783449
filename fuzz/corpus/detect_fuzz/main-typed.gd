const BUNDLE_VERSION: String = "3.0b"
var x = 1
