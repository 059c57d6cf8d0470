################################################################################
#
# ostrelin-info
#
################################################################################

# The release tarball, as `git archive --prefix=ostrelin-info-VERSION/` of
# the release's tag packs it.  The project publishes at no address yet (its
# Debian changelog's is ostrelin.invalid too), so a release replaces SITE
# and adds its tarball's sha256 to ostrelin-info.hash, beside LICENSE's.
# Until then, and in the project's own suite, OSTRELIN_INFO_OVERRIDE_SRCDIR
# (in local.mk or BR2_PACKAGE_OVERRIDE_FILE) builds from a source tree:
# Buildroot then neither downloads nor checks the tarball.
OSTRELIN_INFO_VERSION = 1.0.0
OSTRELIN_INFO_SITE = https://ostrelin.invalid/releases
OSTRELIN_INFO_LICENSE = MIT
OSTRELIN_INFO_LICENSE_FILES = LICENSE
# The tests need GoogleTest and run on the build machine; cmake-package
# passes this too, but a tree copied into an older Buildroot may not.
OSTRELIN_INFO_CONF_OPTS = -DBUILD_TESTING=OFF

ifeq ($(BR2_PACKAGE_OSTRELIN_INFO_FLEET),y)
OSTRELIN_INFO_CONF_OPTS += -DOSTRELIN_INSTALL_FLEET=ON
# An empty unit folder leaves the units out, where systemd is not the init.
# Buildroot 2026.02 has no node_exporter package, so the export's unit and
# timer for its textfile collector come with systemd alone, as the
# sw-versions unit does.
ifeq ($(BR2_INIT_SYSTEMD),y)
OSTRELIN_INFO_CONF_OPTS += -DOSTRELIN_SYSTEMD_UNITDIR=/usr/lib/systemd/system
else
OSTRELIN_INFO_CONF_OPTS += -DOSTRELIN_SYSTEMD_UNITDIR=
endif

# BusyBox's and SysV init run /etc/init.d/S?? in the order of their names:
# the line of sw-versions must be written before S80swupdate starts.
ifeq ($(BR2_PACKAGE_SWUPDATE),y)
define OSTRELIN_INFO_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/fleet/ostrelin-info-sw-versions.init \
		$(TARGET_DIR)/etc/init.d/S79ostrelin-info-sw-versions
endef
endif
else
OSTRELIN_INFO_CONF_OPTS += -DOSTRELIN_INSTALL_FLEET=OFF
endif

$(eval $(cmake-package))
