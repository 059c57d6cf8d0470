include $(sort $(wildcard $(BR2_EXTERNAL_OSTRELIN_PATH)/package/*/*.mk))
