// Shows that module scripts load from the application's own scheme.
document.getElementById('module-status').textContent = '模块已加载'
document.documentElement.dataset.moduleLoaded = 'true'
