extends Node

const MOD_NAME := "kestrune"
const BUNDLE_VERSION := "2.98"

func _ready():
	pass
