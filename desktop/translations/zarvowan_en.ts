<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CInfoDialog</name>
    <message>
        <source>复 制</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>复制所有</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CSettingDialog</name>
    <message>
        <source>选择浏览器程序</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>默认浏览器</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自定义浏览器</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MessageBoxDialog</name>
    <message>
        <source>提示</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>取消</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>确定</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>发现最新版本，是否升级</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>升级提醒</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>您已经是最新版本</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>提示</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>检查更新失败，请稍后重试</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择浏览器</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>可执行文件(*)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>程序已经运行</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>错误</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>当前系统时间不准确，需要更正。是否现在校准？</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsDialog2</name>
    <message>
        <source>系统设置</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>常规</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>section</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开机时自动启动</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>最小化启动</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>7天免登录</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自动更新</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>关闭主面板时</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>最小化到系统托盘，不退出程序</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>退出程序</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>打开组网应用</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>检查更新</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>about_dlg2</name>
    <message>
        <source>关 于</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>zarvo SD-WAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>product</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>版本</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>muted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>隐私政策</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>link</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>用户协议</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>检查更新</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>app_list_item</name>
    <message>
        <source>访问</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>friend_list_item</name>
    <message>
        <source>arrow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>10,10</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>#FF86909C,#FF2B74E8</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>info_dlg2</name>
    <message>
        <source>运行日志</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>异地组网</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>tab</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>海外加速</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>右键可复制日志</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>muted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>滚动到底部</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>隐藏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>wait_dlg</name>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>images\connect_line.png</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>5,60</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>right</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
